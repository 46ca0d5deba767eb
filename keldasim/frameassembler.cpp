/*
 * Cuts a connection's bytes into checksum-verified frames. While no partial frame is held, it
 * checks the input in place; bytes that straddle calls, or follow a failed window, go through the
 * window instead.
 */
#include "keldasim/frameassembler.h"

#include <cstring>

std::size_t FrameAssembler::take(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &frames)
{
    std::size_t dropped = 0;
    std::size_t at = 0;
    while (at < size) {
        if (length == 0 && size - at >= FrameSize) {
            // Straight from the data while frames follow one another.
            if (FrameChecksumMatches(data + at)) {
                frames.insert(frames.end(), data + at, data + at + FrameSize);
                at += FrameSize;
            } else {
                ++dropped;
                ++at;
            }
            continue;
        }
        window[length++] = data[at++];
        if (length < FrameSize)
            continue;
        if (FrameChecksumMatches(window)) {
            frames.insert(frames.end(), window, window + FrameSize);
            length = 0;
        } else {
            // The oldest byte is shifted out, so the window holds FrameSize - 1 bytes and the next
            // input byte completes a new candidate.
            std::memmove(window, window + 1, FrameSize - 1);
            length = FrameSize - 1;
            ++dropped;
        }
    }
    return dropped;
}
