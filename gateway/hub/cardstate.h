#pragma once

#include "gateway/hub/cardlocation.h"
#include "platform/api/cardkind.h"

#include <QString>

#include <array>
#include <cstdint>

// Counters of one card since the gateway started.
struct CardCounters
{
    std::uint64_t reports = 0;      // state reports received
    std::uint64_t reportsLost = 0;  // reports the card counted but the gateway never received
    std::uint64_t writes = 0;       // commands carried out on the card
    std::uint64_t failedWrites = 0; // of those, refused or not confirmed by the card
    std::uint64_t linkDrops = 0;    // times the link went down after being up
    std::int64_t lastReportUs = 0;  // host monotonic time of the last report; 0 before the first
};

// A card's state as it last reported it. Never what a command asked for: a
// line shows a new level once the card has reported it.
struct CardState
{
    static constexpr int MaxGroups = 8;
    static constexpr int LinesPerGroup = CardKind::LinesPerGroup;
    static constexpr int Pulsers = 8;

    bool linkUp = false;
    bool answered = false; // the card has answered since the gateway started
    int groups = 1;
    int cardType = -1; // -1 until known
    int firmware = -1;
    int frame = -1; // frame number of the last report, -1 before the first
    std::array<std::uint32_t, MaxGroups> inputs{};
    std::array<std::uint32_t, MaxGroups> outputs{};
    std::uint8_t pulsersBusy = 0; // bit p: generator p runs a train
    double reportsPerSecond = 0;  // over the last whole second
    CardCounters counters;

    int lines() const { return groups * LinesPerGroup; }
    bool input(int line) const { return (inputs[std::size_t(line / LinesPerGroup)] >> (line % LinesPerGroup)) & 1u; }
    bool output(int line) const { return (outputs[std::size_t(line / LinesPerGroup)] >> (line % LinesPerGroup)) & 1u; }
};

// What the gateway was told about a card; fixed while it runs.
struct CardInfo
{
    int index = 0; // place in the hub, from 0
    QString name;  // "card0" unless configured
    int unit = 1;  // Modbus unit ID
    CardLocation location;
};

struct CardSnapshot
{
    CardInfo info;
    CardState state;
};
