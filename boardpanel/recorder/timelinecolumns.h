#pragma once

#include "boardpanel/recorder/pausespan.h"
#include "boardpanel/recorder/traceline.h"

#include <vector>

class ReportBuffer;

// What a timeline draws per pixel column: for every line, whether the column
// saw it low, high, or both (an edge or a burst of them). Computed in one pass
// over the reports in view, so the cost does not depend on how many reports
// share a pixel.
class TimelineColumns
{
public:
    enum class Kind { None,
                      Low,
                      High,
                      Both };

    // Column c covers [startUs + c * usPerColumn, startUs + (c + 1) * usPerColumn).
    // Columns wholly before recordedFromUs or at or after recordedToUs hold
    // nothing (Kind::None): the recording does not know those times, nor
    // those of columns wholly within a pause.
    void compute(const ReportBuffer &buffer, double startUs, double usPerColumn, int columns, qint64 recordedFromUs,
                 qint64 recordedToUs, const PauseSpans &pauses = {});

    int columns() const { return columnCount; }
    Kind kind(int column, const TraceLine &line) const;

private:
    int columnCount = 0;
    int groups = 0;
    // Per column and group: the OR and the AND of the words seen (inputs,
    // outputs): a bit set in OR means high was seen, clear in AND low.
    std::vector<quint32> orWords;
    std::vector<quint32> andWords;
    std::vector<bool> known;
};
