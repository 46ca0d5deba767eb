/*
 * Recycles fixed reply buffers. hold first moves back to the free list each in-flight slot whose
 * sequence the last release covers, then fills a free or new slot. release publishes the covered
 * sequence and lets claimMarker hand out the next marker.
 */
#include "boardsim/mcu/replyslots.h"

#include <algorithm>
#include <cstring>

unsigned char *ReplySlots::hold(const std::uint8_t *bytes, std::size_t size)
{
    const std::uint64_t released = releasedUpTo.load(std::memory_order_acquire);
    // inFlight is kept in sequence order, so stopping at the first uncovered entry misses none.
    while (!inFlight.empty() && inFlight.front().sequence <= released) {
        freeSlots.push_back(inFlight.front().slot);
        inFlight.pop_front();
    }
    std::size_t slot;
    if (freeSlots.empty()) {
        slot = buffers.size();
        buffers.emplace_back();
    } else {
        slot = freeSlots.back();
        freeSlots.pop_back();
    }
    unsigned char *p = buffers[slot].data();
    std::memset(p, 0, SlotSize);
    std::memcpy(p, bytes, std::min(size, SlotSize));
    inFlight.push_back({++sequence, slot});
    return p;
}

bool ReplySlots::claimMarker()
{
    return !markerOnItsWay.exchange(true, std::memory_order_acq_rel);
}

void ReplySlots::release(std::uint64_t upTo)
{
    releasedUpTo.store(upTo, std::memory_order_release);
    markerOnItsWay.store(false, std::memory_order_release);
}
