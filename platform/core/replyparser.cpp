/*
 * Slides a window of FrameSize bytes over the received bytes one byte at a time and hands on each
 * window that passes the checksum and header test. A partial window is kept across feed calls
 * until reset.
 */
#include "platform/core/replyparser.h"

#include "protocol/boardframe.h"

#include <cstring>

std::size_t ReplyParser::feed(const std::uint8_t *data, std::size_t size, const Sink &sink)
{
    std::size_t found = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (expectTail) {
            expectTail = false;
            // Only a tail byte directly after a reply is dropped; any other byte starts the next
            // candidate.
            if (byte == ReplyTailByte)
                continue;
        }
        candidate[length++] = byte;
        if (length < FrameSize)
            continue;
        if (FrameChecksumMatches(candidate)) {
            BoardReply reply;
            std::memcpy(reply.bytes, candidate, FrameSize);
            UnscrambleReply(reply.bytes);
            if (ReplyHeaderMatches(reply.bytes)) {
                length = 0;
                expectTail = true;
                ++found;
                if (sink)
                    sink(reply);
                continue;
            }
        }
        // A failed window loses only its oldest byte, so a reply that starts inside it is still
        // found; for example, one stray byte before a reply costs a single shift.
        std::memmove(candidate, candidate + 1, FrameSize - 1);
        length = FrameSize - 1;
    }
    return found;
}

void ReplyParser::reset()
{
    length = 0;
    expectTail = false;
}
