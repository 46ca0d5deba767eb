#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The engine's receive path: a 256-byte single-producer single-consumer ring
// with 8-bit indexes. Bytes that do not fit wait in an overflow queue, in
// arrival order, so a burst larger than the ring is never overwritten or
// dropped; only that overflow path takes a lock.
//
// push() may be called from one producer thread at a time, pop() and
// dropAll() from the consumer (the engine) only.
class ReceiveRing
{
public:
    static constexpr std::size_t Size = 256;

    ReceiveRing();
    ReceiveRing(const ReceiveRing &) = delete;
    ReceiveRing &operator=(const ReceiveRing &) = delete;

    // Producer side. Never drops a byte while the consumer accepts bytes;
    // while it does not (engine stopped) the bytes are discarded, exactly as
    // the next start-up would discard them.
    void push(const std::uint8_t *data, std::size_t size);

    // Consumer side: the oldest byte, if any.
    bool pop(std::uint8_t &byte);
    // Discards everything received so far.
    void dropAll();
    void setAccepting(bool accepting);
    bool isAccepting() const;

    // Bytes waiting, ring and overflow together (consumer side, or a rough
    // figure from elsewhere).
    std::size_t pending() const;

    std::uint8_t rxRing[Size];
    std::atomic<std::uint8_t> rxWrite;
    std::atomic<std::uint8_t> rxRead;

private:
    mutable std::mutex overflowMutex;
    std::vector<std::uint8_t> overflow; // producer appends, under the lock
    std::atomic<bool> overflowPending;  // overflow is not empty
    std::vector<std::uint8_t> staging;  // consumer's share taken from overflow
    std::size_t stagingPos = 0;
    std::atomic<std::size_t> stagingLeft;
    std::atomic<bool> accepting;
};
