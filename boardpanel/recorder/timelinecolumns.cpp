/*
 * Works out, for a view split into pixel columns, the OR and the AND of each group's input and
 * output words over each column's time. It walks the buffer's reports once, starting from the
 * first at or after the view's start. compute() must run before kind(), which reads those words at
 * one line's bit to tell low, high or both.
 */
#include "boardpanel/recorder/timelinecolumns.h"

#include "shared/recording/reportbuffer.h"

#include <algorithm>
#include <cmath>

void TimelineColumns::compute(const ReportBuffer &buffer, double startUs, double usPerColumn, int columns,
                              qint64 recordedFromUs, qint64 recordedToUs, const PauseSpans &pauses)
{
    columnCount = std::max(columns, 0);
    groups = std::max(buffer.groupCount(), 1);
    // Two words per column and group, inputs then outputs. Because groups is at least 1, an empty
    // buffer still yields columns that carry only the starting levels.
    orWords.assign(std::size_t(columnCount) * groups * 2, 0);
    andWords.assign(std::size_t(columnCount) * groups * 2, 0);
    known.assign(columnCount, false);

    std::size_t i = buffer.lowerBound(qint64(std::ceil(startUs)));
    // These are the levels in force at the view's start, carried forward as each report is passed,
    // so a column with no report of its own still shows the last level seen.
    const QVector<GroupLevels> before = buffer.levelsBefore(i);
    std::vector<GroupLevels> levels(before.begin(), before.end());
    levels.resize(groups);
    // The reports are walked by pointer, one contiguous run of the ring at a time.
    const CardReport *next = nullptr;
    const CardReport *runEnd = nullptr;
    auto peek = [&]() -> const CardReport * {
        if (next == runEnd) {
            const std::size_t run = buffer.contiguousFrom(i);
            if (run == 0)
                return nullptr;
            next = &buffer.at(i);
            runEnd = next + run;
            i += run;
        }
        return next;
    };
    for (int c = 0; c < columnCount; ++c) {
        const double from = startUs + c * usPerColumn;
        const double to = from + usPerColumn;
        // Report times are whole microseconds: t <= from and t < to as integers.
        const qint64 fromUs = qint64(std::floor(from));
        const qint64 toUs = qint64(std::ceil(to));
        // A report at the very start of the column sets its level throughout.
        for (const CardReport *r; (r = peek()) && r->timeUs <= fromUs; ++next) {
            if (r->group < groups)
                levels[r->group] = {r->inputs, r->outputs};
        }
        quint32 *orw = &orWords[std::size_t(c) * groups * 2];
        quint32 *andw = &andWords[std::size_t(c) * groups * 2];
        for (int g = 0; g < groups; ++g) {
            orw[2 * g] = andw[2 * g] = levels[g].inputs;
            orw[2 * g + 1] = andw[2 * g + 1] = levels[g].outputs;
        }
        for (const CardReport *r; (r = peek()) && r->timeUs < toUs; ++next) {
            if (r->group >= groups)
                continue;
            levels[r->group] = {r->inputs, r->outputs};
            orw[2 * r->group] |= r->inputs;
            andw[2 * r->group] &= r->inputs;
            orw[2 * r->group + 1] |= r->outputs;
            andw[2 * r->group + 1] &= r->outputs;
        }
        // A column counts as known only if it overlaps the recorded span and withinPause does not
        // place it inside a pause. Any other column reads Kind::None.
        known[c] = to > double(recordedFromUs) && from < double(recordedToUs) && !withinPause(pauses, from, to);
    }
}

TimelineColumns::Kind TimelineColumns::kind(int column, const TraceLine &line) const
{
    // Out-of-range columns, unknown columns and lines of groups beyond those computed all read
    // None.
    if (column < 0 || column >= columnCount || !known[column] || line.group() >= groups)
        return Kind::None;
    const std::size_t at = (std::size_t(column) * groups + line.group()) * 2 + (line.output ? 1 : 0);
    const bool high = (orWords[at] & line.mask()) != 0;
    const bool low = (andWords[at] & line.mask()) == 0;
    if (high && low)
        return Kind::Both;
    return high ? Kind::High : Kind::Low;
}
