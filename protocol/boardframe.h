#pragma once

#include "protocol/framecodec.h"

#include <array>
#include <cstdint>
#include <cstring>

// The board protocol's frames in clear form: where each field sits, the
// command codes, the reply statuses, and the host's request builder and reply
// reader. The card (engine) and the host (board access libraries) both take
// the layout from here; framecodec.h turns clear frames into transmitted ones
// and back. Multi-byte values are sent most significant byte first.

// The card: groups of 32 input and 32 output lines (this card has one), and
// eight pulse generators on the outputs of group 0.
namespace CardGeometry {
constexpr int GroupCount = 1;
constexpr int LinesPerGroup = 32;
constexpr int PulseChannels = 8;
} // namespace CardGeometry

// Requests, host to card.
constexpr std::uint8_t RequestHeader[4] = {0xFA, 0x5A, 0x53, 0xFF};

// Bytes 7 to 14 of either direction.
constexpr int FrameDataSize = 8;

namespace RequestField {
constexpr int Command = 4;
constexpr int Nonce = 5;       // travels in clear
constexpr int Param = 6;       // group, pulse selector or delay-off span
constexpr int Data = 7;        // eight bytes, 7 to 14
constexpr int BitNumber = 7;   // SetBit, ClearBit: 32 bits
constexpr int OutputWord = 11; // WriteGroup: 32 bits
constexpr int PulseCount = 7;  // PulserSetup: four 16-bit values
constexpr int PulsePositiveMs = 9;
constexpr int PulseNegativeMs = 11;
constexpr int PulseFirstMs = 13;
constexpr int Checksum = 15;
} // namespace RequestField

enum class BoardCommand : std::uint8_t {
    SetBit = 0x01,
    ClearBit = 0x02,
    CancelDelayOff = 0x04,
    ReadGroup = 0x07,
    ReportState = 0x08,
    Resync = 0x09,
    AllOnes = 0x0A,
    PulserSetup = 0x0B,
    StopAll = 0x10,
    WriteGroup = 0x11,
    DelayOff100ms = 0x12,
    DelayOff500ms = 0x13,
    DelayOff1s = 0x14,
    MarkStatus07 = 0x15,
    MarkStatus03 = 0x16,
};

// Parameter byte of PulserSetup: the channel in the low nibble (AllChannels,
// or the channel in its low three bits), any bit of the high nibble for
// positive polarity.
namespace PulseSelector {
constexpr std::uint8_t ChannelBits = 0x0F;
constexpr std::uint8_t ChannelMask = 0x07;
constexpr std::uint8_t AllChannels = 0x0F;
constexpr std::uint8_t PolarityBits = 0xF0;
constexpr std::uint8_t Positive = 0x10;
} // namespace PulseSelector

// A pulse count that never runs out.
constexpr std::uint16_t EndlessPulses = 0xFFFF;

// Delayed switch-off of output 0: the parameter byte of DelayOff100ms,
// DelayOff500ms or DelayOff1s counts units of 1, 5 or 10 periods of 100 ms,
// and the card counts a period as 200 ticks of its 0.5 ms clock.
namespace DelayOff {
constexpr std::uint32_t PeriodTicks = 200;

constexpr std::uint32_t periodsPerUnit(BoardCommand unit)
{
    switch (unit) {
    case BoardCommand::DelayOff100ms:
        return 1;
    case BoardCommand::DelayOff500ms:
        return 5;
    case BoardCommand::DelayOff1s:
        return 10;
    default:
        return 0;
    }
}
} // namespace DelayOff

// Replies, card to host: the header, then the frame number, then 0x00.
constexpr std::uint8_t ReplyHeader[2] = {0xFA, 0x5A};

namespace ReplyField {
constexpr int FrameNo = 2;
constexpr int Zero = 3;
constexpr int Nonce = 4; // frame number + nonce of the last request taken
constexpr int Status = 5;
constexpr int Param = 6; // group, or which pulse report
constexpr int Data = 7;  // eight bytes, 7 to 14
constexpr int InputWord = 7;
constexpr int OutputWord = 11;
constexpr int PulseFlags = 7; // one byte per channel, 0 or 1
} // namespace ReplyField

namespace ReplyStatus {
constexpr std::uint8_t Idle = 0x00;     // nothing accepted since the last reply
constexpr std::uint8_t Accepted = 0x01; // and every group read
constexpr std::uint8_t Marked03 = 0x03;
constexpr std::uint8_t Marked07 = 0x07;
constexpr std::uint8_t AllOnes = 0x09;
constexpr std::uint8_t PulseReportBit = 0x10;
constexpr std::uint8_t PulseSetup = 0x11;
constexpr std::uint8_t Heartbeat = 0xFF;
} // namespace ReplyStatus

// Parameter byte of a pulse report.
namespace PulseReport {
constexpr std::uint8_t Finished = 0x00;
constexpr std::uint8_t SetUp = 0x01;
} // namespace PulseReport

// Parameter and data bytes of a heartbeat; the data of an all-ones answer.
constexpr std::uint8_t HeartbeatByte = 0x00;
constexpr std::uint8_t AllOnesByte = 0xFF;

// Multi-byte fields, most significant byte first.
inline std::uint16_t readBe16(const std::uint8_t *at)
{
    return std::uint16_t(at[0] << 8 | at[1]);
}

inline std::uint32_t readBe32(const std::uint8_t *at)
{
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | std::uint32_t(at[3]);
}

inline void writeBe16(std::uint8_t *at, std::uint16_t value)
{
    at[0] = std::uint8_t(value >> 8);
    at[1] = std::uint8_t(value);
}

inline void writeBe32(std::uint8_t *at, std::uint32_t value)
{
    at[0] = std::uint8_t(value >> 24);
    at[1] = std::uint8_t(value >> 16);
    at[2] = std::uint8_t(value >> 8);
    at[3] = std::uint8_t(value);
}

inline bool RequestHeaderMatches(const std::uint8_t frame[FrameSize])
{
    return std::memcmp(frame, RequestHeader, sizeof RequestHeader) == 0;
}

inline bool ReplyHeaderMatches(const std::uint8_t frame[FrameSize])
{
    return std::memcmp(frame, ReplyHeader, sizeof ReplyHeader) == 0 && frame[ReplyField::Zero] == 0x00;
}

// One request to the card, built in clear form and scrambled for the wire.
class BoardRequest
{
public:
    using Wire = std::array<std::uint8_t, FrameSize>;

    explicit BoardRequest(BoardCommand command, std::uint8_t parameter = 0);

    static BoardRequest writeBit(std::uint8_t group, std::uint32_t bit, bool on);
    static BoardRequest readGroup(std::uint8_t group);
    static BoardRequest resync();
    static BoardRequest delayOff(BoardCommand unit, std::uint8_t count);
    static BoardRequest pulserSetup(std::uint8_t channel, bool positive, std::uint16_t count,
                                    std::uint16_t timePositive, std::uint16_t timeNegative,
                                    std::uint16_t timeFirst);

    // Data bytes, at is 7 to 14.
    BoardRequest &put8(int at, std::uint8_t value);
    BoardRequest &put16(int at, std::uint16_t value);
    BoardRequest &put32(int at, std::uint32_t value);

    BoardCommand command() const { return static_cast<BoardCommand>(clear[RequestField::Command]); }
    // The 16 bytes as transmitted, with the nonce and the checksum.
    Wire wire(std::uint8_t nonce) const;

private:
    Wire clear{};
};

// One reply of the card in clear form (header checked, unscrambled).
struct BoardReply
{
    enum class Kind { State,
                      PulseSetup,
                      PulseFinished,
                      Heartbeat,
                      AllOnes };

    std::uint8_t bytes[FrameSize] = {};

    std::uint8_t frameNo() const { return bytes[ReplyField::FrameNo]; }
    // The card adds its frame number to the nonce of the last request it took.
    std::uint8_t requestNonce() const
    {
        return static_cast<std::uint8_t>(bytes[ReplyField::Nonce] - bytes[ReplyField::FrameNo]);
    }
    std::uint8_t status() const { return bytes[ReplyField::Status]; }
    std::uint8_t group() const { return bytes[ReplyField::Param]; }
    std::uint32_t inputWord() const { return word(ReplyField::InputWord); }
    std::uint32_t outputWord() const { return word(ReplyField::OutputWord); }
    bool pulseEnabled(int channel) const { return bytes[ReplyField::PulseFlags + channel] != 0; }

    // State reports and group reads look alike (status 0x00, 0x01, 0x03 or
    // 0x07); pulse reports always have bit 4 of the status set.
    Kind kind() const
    {
        const std::uint8_t s = status();
        if (s == ReplyStatus::Heartbeat)
            return Kind::Heartbeat;
        if (s == ReplyStatus::AllOnes)
            return Kind::AllOnes;
        if (s & ReplyStatus::PulseReportBit)
            return (s == ReplyStatus::PulseSetup && group() == PulseReport::SetUp) ? Kind::PulseSetup
                                                                                   : Kind::PulseFinished;
        return Kind::State;
    }

private:
    std::uint32_t word(int at) const { return readBe32(bytes + at); }
};
