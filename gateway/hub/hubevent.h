#pragma once

#include "gateway/hub/linename.h"
#include "shared/recording/cardreport.h"

#include <QStringList>

#include <cstdint>

// What a front hears from the hub: a card's report, or its link going up or
// down. Events of one card come in the order the card sent them.
struct HubEvent
{
    enum class Kind { Report,
                      Link };

    Kind kind = Kind::Report;
    int card = 0; // the card's index (CardInfo::index)
    // Report: the host's monotonic time (hostMonotonicUs) when the report
    // reached the gateway, the frame number, the group and its two words.
    // Link: the time of the change; the other fields are unused.
    CardReport report;
    std::uint32_t inputsBefore = 0; // the group's words before this report
    std::uint32_t outputsBefore = 0;
    int lost = 0;        // reports the card counted since the one before, never received
    bool linkUp = false; // Link: the new state

    // "in3", "out5": the lines this report changed.
    QStringList changedLines() const
    {
        return LineName::changed(report.group, inputsBefore, report.inputs, outputsBefore, report.outputs);
    }
};
