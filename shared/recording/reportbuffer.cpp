/*
 * Keeps a recording's reports in a fixed ring. append() writes at (head + count) modulo the
 * capacity, and a full ring first folds the oldest report into the baseline levels. Each appended
 * report also updates currentLevels, so levelsBefore() can rebuild any earlier state from the
 * baseline plus a backward walk. lowerBound() can binary-search because append() clamps times so
 * they never decrease.
 */
#include "shared/recording/reportbuffer.h"

#include <algorithm>

// A zero capacity becomes one, so the modulo in at() and append() never divides by zero.
ReportBuffer::ReportBuffer(std::size_t capacity)
    : ring(std::max<std::size_t>(capacity, 1))
{
}

void ReportBuffer::start(qint64 originUs, const QVector<GroupLevels> &levels)
{
    head = 0;
    count = 0;
    origin = originUs;
    appendedCount = 0;
    droppedCount = 0;
    haveLastDropped = false;
    baselineLevels = levels;
    currentLevels = levels;
}

void ReportBuffer::clear()
{
    head = 0;
    count = 0;
    haveLastDropped = false;
    baselineLevels = currentLevels;
}

void ReportBuffer::applyTo(QVector<GroupLevels> &levels, const CardReport &report)
{
    if (report.group >= levels.size())
        levels.resize(report.group + 1);
    levels[report.group] = {report.inputs, report.outputs};
}

void ReportBuffer::append(const CardReport &report)
{
    CardReport stored = report;
    // Host time may not run backwards within a recording: a timeline and a
    // VCD file both need it ordered.
    if (count > 0 && stored.timeUs < last().timeUs)
        stored.timeUs = last().timeUs;
    // When the ring is full, the oldest report at head is folded into the baseline and kept as
    // lastDropped before its slot is reused. With capacity 3 and head 0, the fourth report drops
    // ring[0], head becomes 1, and the new report lands in slot (1 + 2) % 3 = 0.
    if (count == ring.size()) {
        applyTo(baselineLevels, ring[head]);
        lastDroppedReport = ring[head];
        haveLastDropped = true;
        head = (head + 1) % ring.size();
        --count;
        ++droppedCount;
    }
    ring[(head + count) % ring.size()] = stored;
    ++count;
    ++appendedCount;
    applyTo(currentLevels, stored);
    // A report of a new group grows current; the baseline grows with it so that levelsBefore() can
    // index every group.
    if (baselineLevels.size() < currentLevels.size())
        baselineLevels.resize(currentLevels.size());
}

QVector<GroupLevels> ReportBuffer::levelsBefore(std::size_t index) const
{
    index = std::min(index, count);
    if (index == count)
        return currentLevels;
    // Walk back to the latest report of each group; with one group that is
    // the report just before.
    QVector<GroupLevels> levels = baselineLevels;
    levels.resize(currentLevels.size());
    QVector<bool> known(levels.size(), false);
    int unknown = levels.size();
    // The walk stops once every group is found; a group with no report before index keeps its
    // baseline levels.
    for (std::size_t i = index; i > 0 && unknown > 0; --i) {
        const CardReport &r = at(i - 1);
        if (!known[r.group]) {
            known[r.group] = true;
            levels[r.group] = {r.inputs, r.outputs};
            --unknown;
        }
    }
    return levels;
}

std::size_t ReportBuffer::lowerBound(qint64 timeUs) const
{
    std::size_t lo = 0;
    std::size_t hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at(mid).timeUs < timeUs)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
