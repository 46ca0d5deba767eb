#pragma once

#include "protocol/boardframe.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Finds the card's replies in a received byte stream. A candidate of 16 bytes
// is a reply when its checksum matches and, unscrambled, it starts with
// FA 5A .. 00; otherwise the oldest byte is dropped and the search goes on.
// The 0x00 that follows each reply on the wire is skipped.
class ReplyParser
{
public:
    using Sink = std::function<void(const BoardReply &)>;

    // Returns the number of replies found.
    std::size_t feed(const std::uint8_t *data, std::size_t size, const Sink &sink);
    void reset();

    // Bytes held back while waiting for the rest of a candidate.
    std::size_t pending() const { return length; }

private:
    std::uint8_t candidate[FrameSize] = {};
    std::size_t length = 0;
    bool expectTail = false;
};
