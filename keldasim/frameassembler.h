#pragma once

#include "protocol/framecodec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One connection's bytes cut into whole request frames the way the card cuts
// its stream: sixteen bytes whose checksum matches make a frame; otherwise
// the oldest byte is dropped and the search goes on with the next. Each
// connection has its own, so the card is handed whole frames and one host's
// bytes never end up in another host's frame.
class FrameAssembler
{
public:
    // Appends the frames completed by data to frames and keeps what is left
    // of a frame for the next call. Returns the bytes dropped on the way.
    std::size_t take(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &frames);
    // Bytes of a frame not yet whole.
    std::size_t held() const { return length; }

private:
    std::uint8_t window[FrameSize] = {};
    std::size_t length = 0;
};
