/*
 * Implements the scrambling for both frame directions and the checksum. Each direction has one
 * mask routine. The scramble function first works out, from the clear frame, what bytes 0 to 2
 * (and byte 5 for replies) will become, then calls the mask routine with those values. The
 * unscramble function passes the received bytes directly, so the same XOR pass undoes the
 * scramble. The nonce byte is never masked, so both sides read the same nonce.
 */
#include "protocol/framecodec.h"

const std::uint8_t FrameKey[FrameKeySize] = {
    0x3C,
    0xE1,
    0x96,
    0x2D,
    0x71,
    0xB8,
    0x45,
    0xA3,
    0x1F,
    0x6E,
    0xC2,
    0x59,
    0x8B,
    0xD4,
};

namespace {

using u8 = std::uint8_t;

inline u8 b(int v) { return static_cast<u8>(v); }
inline u8 inv(u8 v) { return static_cast<u8>(~v); }

// Twelve key bytes starting at entry (nonce mod 3).
inline const u8 *keyWindow(u8 nonce) { return FrameKey + nonce % 3; }

// Requests: nonce in byte 5. The masks use the nonce, the key window and the
// scrambled values of bytes 0 to 2; s0..s2 are those scrambled values.
void applyRequestMasks(u8 *f, u8 s0, u8 s1, u8 s2)
{
    const u8 n = f[5];
    // Nonce mod 3 puts the window start at entry 0, 1 or 2; nonce 7 starts at entry 1, so k[11] is
    // entry 12, and k[11] never goes past entry 13.
    const u8 *k = keyWindow(n);
    f[0] ^= b(k[0] + n);
    f[1] ^= b(inv(n) - k[1]);
    f[2] ^= b(k[2] ^ s0);
    f[3] ^= b(inv(k[3]) + inv(s0));
    f[4] ^= b(k[4] + 1 + inv(s1));
    f[6] ^= b(inv(k[5]) ^ s2);
    // Arithmetic is cut back through b, so the product k[5] * n keeps only its low eight bits.
    f[7] ^= b(k[5] * n);
    f[8] ^= b(k[5] + n);
    f[9] ^= b(inv(n) - k[6]);
    f[10] ^= b(k[7] ^ s0);
    f[11] ^= b(inv(k[8]) + inv(s0));
    f[12] ^= b(k[9] + 1 + inv(s1));
    f[13] ^= b(inv(k[10]) ^ s2);
    f[14] ^= b(inv(k[11]) ^ s2);
}

// Replies: nonce in byte 4; s5 (scrambled byte 5) feeds the mask of byte 7.
void applyReplyMasks(u8 *f, u8 s0, u8 s1, u8 s2, u8 s5)
{
    const u8 n = f[4];
    const u8 *k = keyWindow(n);
    f[0] ^= b(k[0] + n);
    f[1] ^= b(inv(n) - k[1]);
    f[2] ^= b(k[2] ^ s0);
    f[3] ^= b(inv(k[3]) + inv(s0));
    f[5] ^= b(inv(k[5]) ^ s2);
    f[6] ^= b(k[4] + 1 + inv(s1));
    // Byte 7 of a reply is masked with the scrambled byte 5, so ScrambleReply has to compute s5
    // before calling this.
    f[7] ^= b(k[5] * s5);
    f[8] ^= b(k[5] + n);
    f[9] ^= b(inv(n) - k[6]);
    f[10] ^= b(k[7] ^ s0);
    f[11] ^= b(inv(k[8]) + inv(s0));
    f[12] ^= b(inv(k[9]) ^ s2);
    f[13] ^= b(k[10] + 1 + inv(s1));
    f[14] ^= b(k[11] + 1 + inv(s1));
}

} // namespace

std::uint8_t FrameChecksum(const std::uint8_t *bytes, std::size_t count)
{
    // An unsigned sum of fifteen bytes cannot overflow, and the cast keeps it modulo 256: bytes
    // 0xFF and 0x02 sum to 0x101 and give 0x01.
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<u8>(sum);
}

bool FrameChecksumMatches(const std::uint8_t frame[FrameSize])
{
    return FrameChecksum(frame, FrameSize - 1) == frame[FrameSize - 1];
}

void UnscrambleRequest(std::uint8_t frame[FrameSize])
{
    // Received bytes 0 to 2 already are the scrambled values the masks need, so passing them
    // unchanged undoes ScrambleRequest.
    applyRequestMasks(frame, frame[0], frame[1], frame[2]);
}

void ScrambleRequest(std::uint8_t frame[FrameSize])
{
    const u8 n = frame[5];
    const u8 *k = keyWindow(n);
    const u8 s0 = b(frame[0] ^ b(k[0] + n));
    const u8 s1 = b(frame[1] ^ b(inv(n) - k[1]));
    // s2 folds in s0 exactly as the mask of byte 2 does, so s0, s1 and s2 equal what
    // applyRequestMasks will leave in bytes 0 to 2.
    const u8 s2 = b(frame[2] ^ k[2] ^ s0);
    applyRequestMasks(frame, s0, s1, s2);
    // The checksum covers the scrambled bytes 0 to 14, which is what FrameChecksumMatches checks
    // on receipt.
    frame[15] = FrameChecksum(frame, FrameSize - 1);
}

void ScrambleReply(std::uint8_t frame[FrameSize])
{
    const u8 n = frame[4];
    const u8 *k = keyWindow(n);
    const u8 s0 = b(frame[0] ^ b(k[0] + n));
    const u8 s1 = b(frame[1] ^ b(inv(n) - k[1]));
    const u8 s2 = b(frame[2] ^ k[2] ^ s0);
    // s5 uses the same mask as byte 5 in applyReplyMasks, so the mask of byte 7 depends on byte 5
    // as transmitted.
    const u8 s5 = b(frame[5] ^ inv(k[5]) ^ s2);
    applyReplyMasks(frame, s0, s1, s2, s5);
    frame[15] = FrameChecksum(frame, FrameSize - 1);
}

void UnscrambleReply(std::uint8_t frame[FrameSize])
{
    applyReplyMasks(frame, frame[0], frame[1], frame[2], frame[5]);
}
