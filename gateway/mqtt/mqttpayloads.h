#pragma once

#include "gateway/hub/cardstate.h"
#include "gateway/hub/hubcommand.h"
#include "gateway/hub/hubevent.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// What the gateway's MQTT messages carry, both ways.
namespace MqttPayloads {

// Anything longer that arrives is refused unread.
constexpr int MaxIncoming = 4096;
// The status of an error response to a request that could not be read (the
// board panel's "Unknown error"); the detail says what was wrong.
constexpr int BadRequest = 26;

// A line's state: "ON" or "OFF".
QByteArray level(bool on);
// A set's payload: ON/OFF, 1/0, true/false in any case, blanks around it
// allowed. Nothing for anything else.
std::optional<bool> parseLevel(const QByteArray &payload);

// A report as JSON: time_us, frame, group, inputs, outputs (the words) and
// changed (the names of the lines it changed).
QByteArray report(const HubEvent &event);

// A request: {"id": anything, "command": ..., the command's fields}.
//   write       line, on (true/false, or as a set's payload)
//   pulse       port (0-7), count (1-65535, 65535 runs until stopped),
//               on_ms, off_ms, prelude_ms (default 0), positive (default false)
//   pulse-stop  port
//   delay-off   unit_s (0.1, 0.5 or 1), count (1-9)
//   read        group (default: every group)
//   info
struct Request
{
    enum class Command { Write,
                         Pulse,
                         PulseStop,
                         DelayOff,
                         Read,
                         Info };

    QJsonValue id; // echoed in the response; null when absent or unreadable
    QString name;  // the command as given
    Command command = Command::Info;
    HubCommand card; // what the card is asked to do (write, pulse, pulse-stop, delay-off)
    int group = -1;  // read: one group, or -1 for all
    int error = 0;   // not 0: the request is refused with this status
    QString detail;  // and this reason

    bool ok() const { return error == 0; }
    bool forCard() const { return command != Command::Read && command != Command::Info; }
};
Request parseRequest(const QByteArray &payload);

// {"id", "command", "status": "ok"/"error", "code", "text" (the board panel's
// text for code), "detail" if given, then fields}.
QByteArray response(const Request &request, const CommandResult &result, const QString &detail = QString(),
                    const QJsonObject &fields = QJsonObject());
// What read answers: link, frame and each group's words with the lines on.
// group -1 for every group.
QJsonObject readResult(const CardState &state, int group);
// What info answers: the card's name, address, type, lines, firmware, link,
// frame, generators running and counters.
QJsonObject infoResult(const CardInfo &info, const CardState &state);

} // namespace MqttPayloads
