#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Stable copies of the replies handed out by SendBuf. A queued receiver in the
// MCU's thread reads its buffer only later; each reply therefore goes out in
// a slot of its own that is reused only after a release marker, posted to
// that thread behind the reply, has been processed there.
//
// hold() and claimMarker() belong to the engine thread, release() to the
// thread that processes the marker.
class ReplySlots
{
public:
    static constexpr std::size_t SlotSize = 32;

    ReplySlots() = default;
    ReplySlots(const ReplySlots &) = delete;
    ReplySlots &operator=(const ReplySlots &) = delete;

    // Copies size bytes (at most SlotSize) into a free slot; the pointer stays
    // valid and unchanged until a release covers it.
    unsigned char *hold(const std::uint8_t *bytes, std::size_t size);
    // Sequence number of the last held slot.
    std::uint64_t lastSequence() const { return sequence; }
    // True when no marker is on its way; the caller then posts one for
    // lastSequence().
    bool claimMarker();
    // Every slot up to and including sequence upTo may be reused.
    void release(std::uint64_t upTo);

    std::size_t slotCount() const { return buffers.size(); }

private:
    struct InFlight
    {
        std::uint64_t sequence;
        std::size_t slot;
    };

    std::deque<std::array<unsigned char, SlotSize>> buffers; // addresses never move
    std::vector<std::size_t> freeSlots;
    std::deque<InFlight> inFlight;
    std::uint64_t sequence = 0;
    std::atomic<std::uint64_t> releasedUpTo{0};
    std::atomic<bool> markerOnItsWay{false};
};
