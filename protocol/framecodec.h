#pragma once

#include <cstddef>
#include <cstdint>

// The board protocol's 16-byte frames: one key table, the checksum, and the
// four transforms. The card side unscrambles requests and scrambles replies;
// the host side (the board access libraries) does the inverse of each.

constexpr std::size_t FrameSize = 16;
// On the TCP stream every reply is followed by one 0x00 byte.
constexpr std::size_t ReplyWireSize = FrameSize + 1;
constexpr std::uint8_t ReplyTailByte = 0x00;
constexpr std::size_t FrameKeySize = 14;

extern const std::uint8_t FrameKey[FrameKeySize];

// Sum modulo 256 of the first count bytes; on a frame, count is 15.
std::uint8_t FrameChecksum(const std::uint8_t *bytes, std::size_t count);

// True when byte 15 is the checksum of bytes 0 to 14 as they stand.
bool FrameChecksumMatches(const std::uint8_t frame[FrameSize]);

// Card side. The request's nonce is byte 5 and stays as it is; the header is
// neither checked nor changed; byte 15 is not used.
void UnscrambleRequest(std::uint8_t frame[FrameSize]);
// Clear reply (bytes 0 to 14, nonce in byte 4) to its transmitted form,
// checksum written into byte 15.
void ScrambleReply(std::uint8_t frame[FrameSize]);

// Host side. Clear request (nonce in byte 5) to its transmitted form, with
// the checksum in byte 15.
void ScrambleRequest(std::uint8_t frame[FrameSize]);
// Transmitted reply back to its clear form; byte 15 is left as received.
void UnscrambleReply(std::uint8_t frame[FrameSize]);
