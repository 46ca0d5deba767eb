#pragma once

// Host-side helpers for the engine's tests: build scrambled request frames
// and read replies, through the host's request builder and the codec. The
// command codes stay literal here: the tests check the engine against the
// byte values, not against the names it uses itself.

#include "protocol/boardframe.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace hostframes {

using Frame = std::array<std::uint8_t, FrameSize>;

// A request as sent: header, command, nonce, parameter byte, eight data bytes.
inline Frame request(std::uint8_t command, std::uint8_t nonce = 0, std::uint8_t param = 0,
                     std::initializer_list<std::uint8_t> data = {})
{
    BoardRequest r(BoardCommand(command), param);
    int at = RequestField::Data;
    for (std::uint8_t b : data) {
        if (at >= RequestField::Checksum)
            break;
        r.put8(at++, b);
    }
    return r.wire(nonce);
}

inline std::array<std::uint8_t, 4> be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Command 0x01/0x02: bit number in bytes 7 to 10.
inline Frame bitRequest(std::uint8_t command, std::uint32_t bit, std::uint8_t group = 0,
                        std::uint8_t nonce = 0)
{
    const auto b = be32(bit);
    return request(command, nonce, group, {b[0], b[1], b[2], b[3]});
}

// Command 0x11: output word in bytes 11 to 14.
inline Frame wordRequest(std::uint32_t word, std::uint8_t group = 0, std::uint8_t nonce = 0)
{
    const auto w = be32(word);
    return request(0x11, nonce, group, {0, 0, 0, 0, w[0], w[1], w[2], w[3]});
}

// Command 0x0B.
inline Frame pulseRequest(std::uint8_t selector, std::uint16_t count, std::uint16_t positiveMs,
                          std::uint16_t negativeMs, std::uint16_t preludeMs, std::uint8_t nonce = 0)
{
    return request(0x0B, nonce, selector,
                   {std::uint8_t(count >> 8), std::uint8_t(count), std::uint8_t(positiveMs >> 8),
                    std::uint8_t(positiveMs), std::uint8_t(negativeMs >> 8), std::uint8_t(negativeMs),
                    std::uint8_t(preludeMs >> 8), std::uint8_t(preludeMs)});
}

// A reply as received (size bytes on the wire) and its clear form.
struct Reply
{
    std::vector<std::uint8_t> wire;
    Frame clear{};

    Reply() = default;
    Reply(const std::uint8_t *buf, std::size_t size)
        : wire(buf, buf + size)
    {
        if (size >= FrameSize) {
            std::memcpy(clear.data(), buf, FrameSize);
            UnscrambleReply(clear.data());
        }
    }

    bool checksumOk() const { return wire.size() >= FrameSize && FrameChecksumMatches(wire.data()); }
    std::uint8_t framenum() const { return clear[ReplyField::FrameNo]; }
    std::uint8_t nonce() const { return clear[ReplyField::Nonce]; }
    std::uint8_t status() const { return clear[ReplyField::Status]; }
    std::uint8_t param() const { return clear[ReplyField::Param]; }
    std::uint32_t word(int at) const
    {
        return std::uint32_t(clear[at]) << 24 | std::uint32_t(clear[at + 1]) << 16
               | std::uint32_t(clear[at + 2]) << 8 | clear[at + 3];
    }
    std::uint32_t inputs() const { return word(ReplyField::InputWord); }
    std::uint32_t outputs() const { return word(ReplyField::OutputWord); }
    bool headerOk() const { return ReplyHeaderMatches(clear.data()); }
};

} // namespace hostframes
