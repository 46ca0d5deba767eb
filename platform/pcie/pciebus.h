#pragma once

#include "platform/core/cardtable.h"

#include <array>
#include <memory>
#include <mutex>
#include <thread>

class BoardEngine;

// The emulated PCIe cards of this process: one board engine per card number,
// all run by one stepping thread. A host reaches a card through a socket
// pair; the thread runs while at least one card is attached, and sleeps
// until a byte arrives or a card has something to do.
class PcieBus
{
public:
    static constexpr unsigned MaxCards = CardTable::MaxCards;

    static std::shared_ptr<PcieBus> instance();

    PcieBus();
    ~PcieBus();
    PcieBus(const PcieBus &) = delete;
    PcieBus &operator=(const PcieBus &) = delete;

    // The host's end of a new link to card cardNo, or -1. The card runs its
    // start-up sequence; closing the returned descriptor detaches it again.
    int attach(unsigned cardNo);

private:
    struct Card;

    void run();
    void stepCard(Card &card);

    std::mutex mutex;
    std::array<std::unique_ptr<Card>, MaxCards> cards;
    std::thread thread;
    bool running = false;
    int wakeFd = -1;
};
