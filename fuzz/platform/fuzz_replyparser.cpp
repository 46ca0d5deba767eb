// The host side's reply search fed arbitrary received bytes, cut into reads
// of varying size. Whatever the cuts, the same replies must come out, and
// every reply must be a genuine one. The input also describes genuine replies
// to mix into the noise, so the search is exercised beyond its checksum test.

#include "protocol/boardframe.h"
#include "platform/core/replyparser.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(const BoardReply &r)
{
    if (!ReplyHeaderMatches(r.bytes))
        std::abort();
    // Scrambling the clear reply again gives back the frame as received.
    std::uint8_t again[FrameSize];
    std::memcpy(again, r.bytes, FrameSize);
    ScrambleReply(again);
    if (again[15] != r.bytes[15])
        std::abort();
    volatile std::uint32_t sink = r.inputWord() ^ r.outputWord() ^ r.requestNonce() ^ unsigned(r.kind());
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t step = 1 + data[0] % 23;
    std::vector<std::uint8_t> stream;
    std::size_t genuine = 0;
    bool clean = true; // only replies, each with its 0x00, as a card sends them
    for (std::size_t i = 1; i < size;) {
        const std::uint8_t op = data[i++];
        if (op & 1) {
            // A reply built from up to 12 bytes of input, with or without its 0x00.
            std::uint8_t f[FrameSize] = {};
            std::memcpy(f, ReplyHeader, sizeof ReplyHeader);
            for (int k = ReplyField::FrameNo; k < int(FrameSize) - 1; ++k) {
                if (k == ReplyField::Zero)
                    continue;
                f[k] = i < size ? data[i++] : 0;
            }
            ScrambleReply(f);
            stream.insert(stream.end(), f, f + FrameSize);
            if (op & 2)
                stream.push_back(0x00);
            else
                clean = false;
            ++genuine;
        } else {
            for (std::size_t n = (op >> 1) % 24; n > 0 && i < size; --n) {
                stream.push_back(data[i++]);
                clean = false;
            }
        }
    }
    data = stream.data();
    size = stream.size();

    std::vector<BoardReply> whole, cut;
    ReplyParser a;
    a.feed(data, size, [&](const BoardReply &r) { whole.push_back(r); });
    ReplyParser b;
    for (std::size_t i = 0; i < size; i += step)
        b.feed(data + i, size - i < step ? size - i : step, [&](const BoardReply &r) { cut.push_back(r); });

    if (whole.size() != cut.size() || a.pending() != b.pending() || a.pending() >= FrameSize)
        std::abort();
    if (clean && whole.size() != genuine)
        std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        check(whole[i]);
        if (std::memcmp(whole[i].bytes, cut[i].bytes, FrameSize) != 0)
            std::abort();
    }
    return 0;
}
