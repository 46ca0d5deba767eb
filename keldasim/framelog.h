#pragma once

#include "shared/eventlog/eventlog.h"
#include "protocol/boardframe.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// The log's view of the board protocol: one event per request the card took
// and per reply it sent, their fields read through the frame definitions.
namespace FrameLog {

// "set_output", "write_outputs", ...; "none" for a code without a command.
const char *commandName(std::uint8_t code);

// A request as the card took it, in clear form: its command, nonce and
// parameter byte, and the command's own data (bit, word or pulse times).
LogEvent requestEvent(int card, const std::uint8_t clearFrame[FrameSize]);

// A reply as sent on the wire (scrambled, with its trailing byte): its kind,
// status, frame number and nonce, and the words or pulse flags it carries.
// nullopt for fewer bytes than a frame.
std::optional<LogEvent> replyEvent(int card, const std::uint8_t *wire, std::size_t size);

} // namespace FrameLog
