#pragma once

#include <array>
#include <cstdint>

// One request to the card, built in clear form and scrambled for the wire.
class BoardRequest
{
public:
    enum Command : std::uint8_t {
        SetBit = 0x01,
        ClearBit = 0x02,
        ReadGroup = 0x07,
        Resync = 0x09,
        PulserSetup = 0x0B,
        DelayOff100ms = 0x12,
        DelayOff500ms = 0x13,
        DelayOff1s = 0x14,
    };

    using Wire = std::array<std::uint8_t, 16>;

    explicit BoardRequest(Command command, std::uint8_t parameter = 0);

    static BoardRequest writeBit(std::uint8_t group, std::uint32_t bit, bool on);
    static BoardRequest readGroup(std::uint8_t group);
    static BoardRequest resync();
    static BoardRequest delayOff(Command unit, std::uint8_t count);
    static BoardRequest pulserSetup(std::uint8_t channel, bool positive, std::uint16_t count,
                                    std::uint16_t timePositive, std::uint16_t timeNegative,
                                    std::uint16_t timeFirst);

    Command command() const { return static_cast<Command>(clear[4]); }
    // The 16 bytes as transmitted, with the nonce in byte 5 and the checksum.
    Wire wire(std::uint8_t nonce) const;

private:
    void put32(int at, std::uint32_t value);
    void put16(int at, std::uint16_t value);

    Wire clear{};
};
