#include "cardengine/receivering.h"

#include <algorithm>

ReceiveRing::ReceiveRing()
    : rxRing{}, rxWrite(0), rxRead(0), overflowPending(false), stagingLeft(0), accepting(false)
{
}

void ReceiveRing::push(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || !accepting.load(std::memory_order_acquire))
        return;
    std::size_t done = 0;
    // Only this side turns overflowPending on, so once it reads false no
    // older byte is waiting outside the ring and the ring may take more.
    if (!overflowPending.load(std::memory_order_acquire)) {
        const std::uint8_t w = rxWrite.load(std::memory_order_relaxed);
        const std::uint8_t r = rxRead.load(std::memory_order_acquire);
        // One slot stays free: equal indexes mean empty.
        const std::size_t room = Size - 1 - std::uint8_t(w - r);
        done = std::min(room, size);
        for (std::size_t i = 0; i < done; ++i)
            rxRing[std::uint8_t(w + i)] = data[i];
        rxWrite.store(std::uint8_t(w + done), std::memory_order_release);
    }
    if (done < size) {
        std::lock_guard<std::mutex> lock(overflowMutex);
        overflow.insert(overflow.end(), data + done, data + size);
        overflowPending.store(true, std::memory_order_release);
    }
}

bool ReceiveRing::pop(std::uint8_t &byte)
{
    // Bytes taken from the overflow are older than anything the producer
    // puts into the ring after they were taken.
    if (stagingPos < staging.size()) {
        byte = staging[stagingPos++];
        stagingLeft.store(staging.size() - stagingPos, std::memory_order_relaxed);
        return true;
    }
    // Read the flag before the ring: if it is set, every ring byte written
    // before the overflow began is visible now.
    const bool waiting = overflowPending.load(std::memory_order_acquire);
    const std::uint8_t r = rxRead.load(std::memory_order_relaxed);
    if (r != rxWrite.load(std::memory_order_acquire)) {
        byte = rxRing[r];
        rxRead.store(std::uint8_t(r + 1), std::memory_order_release);
        return true;
    }
    if (!waiting)
        return false;
    {
        std::lock_guard<std::mutex> lock(overflowMutex);
        staging.clear();
        staging.swap(overflow);
        overflowPending.store(false, std::memory_order_release);
    }
    stagingPos = 0;
    if (staging.empty())
        return false;
    byte = staging[stagingPos++];
    stagingLeft.store(staging.size() - stagingPos, std::memory_order_relaxed);
    return true;
}

void ReceiveRing::dropAll()
{
    std::lock_guard<std::mutex> lock(overflowMutex);
    overflow.clear();
    overflowPending.store(false, std::memory_order_release);
    staging.clear();
    stagingPos = 0;
    stagingLeft.store(0, std::memory_order_relaxed);
    rxRead.store(rxWrite.load(std::memory_order_acquire), std::memory_order_release);
}

void ReceiveRing::setAccepting(bool on)
{
    accepting.store(on, std::memory_order_release);
}

bool ReceiveRing::isAccepting() const
{
    return accepting.load(std::memory_order_acquire);
}

std::size_t ReceiveRing::pending() const
{
    const std::uint8_t inRing = std::uint8_t(rxWrite.load(std::memory_order_acquire)
                                             - rxRead.load(std::memory_order_acquire));
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(overflowMutex);
        waiting = overflow.size();
    }
    return inRing + waiting + stagingLeft.load(std::memory_order_relaxed);
}
