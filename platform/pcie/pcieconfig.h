#pragma once

#include "platform/core/cardtable.h"

#include <bitset>
#include <string>

// Which emulated PCIe cards are present. The file KELDA_PCIE.cfg in the
// user's configuration folder lists them:
//
//     # card numbers present, 0 to 15
//     cards = 0, 1, 5
//
// Without the file (or without a "cards" line) card 0 alone is present.
class PcieConfig
{
public:
    static constexpr unsigned MaxCards = CardTable::MaxCards;

    static std::string filePath();
    static std::bitset<MaxCards> presentCards();
    static std::bitset<MaxCards> parse(const std::string &text);
};
