/*
 * Turns the simulator's request frames and reply bytes into LogEvents. A request is first checked
 * for a valid header. A valid one is named from a table, and its command-specific fields are
 * decoded most significant byte first. A reply is copied, unscrambled, and given the fields that
 * belong to its kind.
 */
#include "keldasim/framelog.h"

#include "cardengine/boardengine.h"

#include <cstring>
#include <utility>

namespace FrameLog {

namespace {

// Searched linearly, and any code not listed is named "none".
constexpr std::pair<BoardCommand, const char *> CommandNames[] = {
    {BoardCommand::SetBit, "set_output"},
    {BoardCommand::ClearBit, "clear_output"},
    {BoardCommand::CancelDelayOff, "cancel_switch_off"},
    {BoardCommand::ReadGroup, "read_group"},
    {BoardCommand::ReportState, "state_report"},
    {BoardCommand::Resync, "resync"},
    {BoardCommand::AllOnes, "all_ones"},
    {BoardCommand::PulserSetup, "pulse_setup"},
    {BoardCommand::StopAll, "stop_all"},
    {BoardCommand::WriteGroup, "write_outputs"},
    {BoardCommand::DelayOff100ms, "switch_off_100ms"},
    {BoardCommand::DelayOff500ms, "switch_off_500ms"},
    {BoardCommand::DelayOff1s, "switch_off_1s"},
    {BoardCommand::MarkStatus07, "status_07"},
    {BoardCommand::MarkStatus03, "status_03"},
};

// Multi-byte fields are sent most significant byte first.
std::uint32_t word32(const std::uint8_t *frame, int at)
{
    // Bytes 00 00 01 02 give 258.
    return std::uint32_t(frame[at]) << 24 | std::uint32_t(frame[at + 1]) << 16 | std::uint32_t(frame[at + 2]) << 8
           | frame[at + 3];
}

int word16(const std::uint8_t *frame, int at)
{
    return frame[at] << 8 | frame[at + 1];
}

} // namespace

const char *commandName(std::uint8_t code)
{
    for (const auto &[command, name] : CommandNames) {
        if (static_cast<std::uint8_t>(command) == code)
            return name;
    }
    return "none";
}

LogEvent requestEvent(int card, const std::uint8_t f[FrameSize])
{
    // A frame with a bad header still logs its command byte, nonce and group, named "no_header",
    // but gets no decoded fields.
    const bool valid = RequestHeaderMatches(f);
    const std::uint8_t code = f[RequestField::Command];
    LogEvent event(card, "request");
    event.add("command", code)
        .add("name", QString::fromLatin1(valid ? commandName(code) : "no_header"))
        .add("nonce", f[RequestField::Nonce])
        .add("group", f[RequestField::Param]);
    if (!valid)
        return event;
    switch (static_cast<BoardCommand>(code)) {
    case BoardCommand::SetBit:
    case BoardCommand::ClearBit:
        // Passed as a double, which holds every 32-bit value exactly.
        event.add("bit", double(word32(f, RequestField::BitNumber)));
        break;
    case BoardCommand::WriteGroup:
        event.add("word", double(word32(f, RequestField::OutputWord)));
        break;
    case BoardCommand::PulserSetup:
        event.add("count", word16(f, RequestField::PulseCount))
            .add("positive_ms", word16(f, RequestField::PulsePositiveMs))
            .add("negative_ms", word16(f, RequestField::PulseNegativeMs))
            .add("prelude_ms", word16(f, RequestField::PulseFirstMs));
        break;
    default:
        break;
    }
    return event;
}

std::optional<LogEvent> replyEvent(int card, const std::uint8_t *wire, std::size_t size)
{
    // Shorter input gives no event, and only the first FrameSize bytes are used. They are copied
    // first so unscrambling leaves the caller's buffer untouched.
    if (size < FrameSize)
        return std::nullopt;
    BoardReply reply;
    std::memcpy(reply.bytes, wire, FrameSize);
    UnscrambleReply(reply.bytes);
    LogEvent event(card, "reply");
    event.add("status", reply.status()).add("frame", reply.frameNo()).add("nonce", reply.bytes[ReplyField::Nonce]);
    switch (reply.kind()) {
    case BoardReply::Kind::Heartbeat:
        event.add("kind", QStringLiteral("heartbeat"));
        break;
    case BoardReply::Kind::PulseSetup:
    case BoardReply::Kind::PulseFinished: {
        int flags = 0;
        // Bit c is set for each enabled channel, so channels 0 and 2 give 5.
        for (int c = 0; c < BoardEngine::PulseChannels; ++c)
            flags |= reply.pulseEnabled(c) ? 1 << c : 0;
        event.add("kind", QStringLiteral("pulse")).add("param", reply.group()).add("pulses", flags);
        break;
    }
    case BoardReply::Kind::State:
    case BoardReply::Kind::AllOnes:
        event.add("kind", QStringLiteral("state"))
            .add("group", reply.group())
            .add("inputs", double(reply.inputWord()))
            .add("word", double(reply.outputWord()));
        break;
    }
    return event;
}

} // namespace FrameLog
