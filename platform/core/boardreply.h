#pragma once

#include <cstdint>

// One reply of the card in clear form (header checked, unscrambled).
struct BoardReply
{
    enum class Kind { State, PulseSetup, PulseFinished, Heartbeat, AllOnes };

    std::uint8_t bytes[16] = {};

    std::uint8_t frameNo() const { return bytes[2]; }
    // The card adds its frame number to the nonce of the last request it took.
    std::uint8_t requestNonce() const { return static_cast<std::uint8_t>(bytes[4] - bytes[2]); }
    std::uint8_t status() const { return bytes[5]; }
    std::uint8_t group() const { return bytes[6]; }
    std::uint32_t inputWord() const { return word(7); }
    std::uint32_t outputWord() const { return word(11); }
    bool pulseEnabled(int channel) const { return bytes[7 + channel] != 0; }

    // State reports and group reads look alike (status 0x00, 0x01, 0x03 or
    // 0x07); pulse reports always have bit 4 of the status set.
    Kind kind() const
    {
        const std::uint8_t s = status();
        if (s == 0xFF)
            return Kind::Heartbeat;
        if (s == 0x09)
            return Kind::AllOnes;
        if (s & 0x10)
            return (s == 0x11 && group() == 0x01) ? Kind::PulseSetup : Kind::PulseFinished;
        return Kind::State;
    }

private:
    std::uint32_t word(int at) const
    {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16)
               | (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
    }
};
