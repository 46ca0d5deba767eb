#pragma once

#include "shared/recording/cardreport.h"

#include <QVector>

#include <algorithm>
#include <vector>

// The reports of one recording, oldest first, in a ring of fixed capacity. A
// full ring drops its oldest report and folds it into the baseline, so the
// levels before the first report held stay known and an export still starts
// from the true state. Used on one thread; ReportQueue feeds it.
class ReportBuffer
{
public:
    explicit ReportBuffer(std::size_t capacity = 1000000);

    // Starts a recording at originUs with the card's levels then (one entry
    // per group). Drops whatever was held.
    void start(qint64 originUs, const QVector<GroupLevels> &levels);
    // Drops the reports but keeps the origin; the current levels become the
    // new baseline.
    void clear();

    void append(const CardReport &report);

    std::size_t capacity() const { return ring.size(); }
    std::size_t size() const { return count; }
    bool isEmpty() const { return count == 0; }
    const CardReport &at(std::size_t index) const { return ring[(head + index) % ring.size()]; }
    const CardReport &last() const { return at(count - 1); }
    // How many reports from at(index) on lie one after another in memory, so
    // that a long scan walks them by pointer (0 when index >= size()).
    std::size_t contiguousFrom(std::size_t index) const
    {
        return index >= count ? 0 : std::min(count - index, ring.size() - (head + index) % ring.size());
    }

    qint64 originUs() const { return origin; }
    quint64 appended() const { return appendedCount; }
    // Reports dropped because the ring was full, since start().
    quint64 dropped() const { return droppedCount; }
    // The report dropped last, just before at(0); null if none since the
    // start or the last clear. Tells whether at(0) followed it without a
    // frame gap.
    const CardReport *lastDropped() const { return haveLastDropped ? &lastDroppedReport : nullptr; }

    // The levels before at(0), and after the last report.
    const QVector<GroupLevels> &baseline() const { return baselineLevels; }
    const QVector<GroupLevels> &current() const { return currentLevels; }
    // The levels in force just before at(index) (index == size() gives current()).
    QVector<GroupLevels> levelsBefore(std::size_t index) const;
    // The first index whose time is at or after timeUs (size() if none).
    std::size_t lowerBound(qint64 timeUs) const;
    int groupCount() const { return currentLevels.size(); }

private:
    static void applyTo(QVector<GroupLevels> &levels, const CardReport &report);

    std::vector<CardReport> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    qint64 origin = 0;
    quint64 appendedCount = 0;
    quint64 droppedCount = 0;
    CardReport lastDroppedReport;
    bool haveLastDropped = false;
    QVector<GroupLevels> baselineLevels;
    QVector<GroupLevels> currentLevels;
};
