/*
 * Turns the MQTT front's traffic into payloads and back: line levels as ON/OFF, each card report
 * as hand-built JSON naming the lines that changed, incoming JSON requests into a Request, and
 * responses with their read and info results. parseRequest checks size, repeated names, JSON
 * syntax, the command and its allowed fields in turn; on the first problem it records a status and
 * detail through Fields::fail and returns at once. request.card is filled only when every field of
 * a card command passed, and response() echoes the request's id and command name back with the
 * result.
 */
#include "gateway/mqtt/mqttpayloads.h"

#include "gateway/hub/linename.h"
#include "platform/api/cardkind.h"
#include "platform/api/delayoffunit.h"
#include "platform/core/boardstatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <optional>
#include <vector>

namespace MqttPayloads {

namespace {

// One known command: its wire name, the Request::Command it maps to and the only fields it may
// carry.
struct CommandName
{
    const char *name;
    Request::Command command;
    QStringList fields; // besides id and command
};

const QVector<CommandName> &commandNames()
{
    // Built once on first use; parseRequest looks names up here and lists all of them in its error
    // for an unknown command.
    static const QVector<CommandName> names = {
        {"write", Request::Command::Write, {QStringLiteral("line"), QStringLiteral("on")}},
        {"pulse",
         Request::Command::Pulse,
         {QStringLiteral("port"), QStringLiteral("count"), QStringLiteral("on_ms"), QStringLiteral("off_ms"),
          QStringLiteral("prelude_ms"), QStringLiteral("positive")}},
        {"pulse-stop", Request::Command::PulseStop, {QStringLiteral("port")}},
        {"delay-off", Request::Command::DelayOff, {QStringLiteral("unit_s"), QStringLiteral("count")}},
        {"read", Request::Command::Read, {QStringLiteral("group")}},
        {"info", Request::Command::Info, {}},
    };
    return names;
}

// Reads the fields of one request, remembering the first problem.
class Fields
{
public:
    Fields(const QJsonObject &object, Request &request)
        : object(object), request(request) {}

    // An integer from min to max; status is the error if it is a number
    // out of that range.
    bool integer(const char *key, int min, int max, int status, int &out, std::optional<int> fallback = std::nullopt)
    {
        // A missing key takes the fallback when one is given; without one it is an error.
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (fallback) {
                out = *fallback;
                return true;
            }
            return fail(BadRequest, QStringLiteral("%1 is missing").arg(QLatin1String(key)));
        }
        const double number = value.toDouble(std::nan(""));
        if (!value.isDouble() || !std::isfinite(number) || std::floor(number) != number)
            return fail(BadRequest, QStringLiteral("%1 must be a whole number").arg(QLatin1String(key)));
        if (number < min || number > max)
            return fail(status, QStringLiteral("%1 must be %2 to %3, not %4")
                                    .arg(QLatin1String(key))
                                    .arg(min)
                                    .arg(max)
                                    .arg(number, 0, 'g', 12));
        out = int(number);
        return true;
    }

    bool flag(const char *key, bool &out, std::optional<bool> fallback = std::nullopt)
    {
        // Accepts true/false, the numbers 0 and 1, and any string parseLevel knows ("on", " OFF ",
        // "true"); 2, null or "maybe" are refused. The fallback applies only when the key is
        // absent, not when it is null.
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() && fallback) {
            out = *fallback;
            return true;
        }
        if (value.isBool()) {
            out = value.toBool();
            return true;
        }
        if (value.isDouble() && (value.toDouble() == 0 || value.toDouble() == 1)) {
            out = value.toDouble() == 1;
            return true;
        }
        if (value.isString()) {
            if (const auto level = parseLevel(value.toString().toUtf8())) {
                out = *level;
                return true;
            }
        }
        if (value.isUndefined())
            return fail(BadRequest, QStringLiteral("%1 is missing").arg(QLatin1String(key)));
        return fail(BadRequest, QStringLiteral("%1 must be true or false").arg(QLatin1String(key)));
    }

    bool fail(int status, const QString &detail)
    {
        // Each call overwrites error and detail; callers chain their checks with &&, so the first
        // failure stops the rest and is the one reported.
        request.error = status;
        request.detail = detail;
        return false;
    }

private:
    const QJsonObject &object;
    Request &request;
};

QJsonArray linesOn(int group, std::uint32_t inputs, std::uint32_t outputs)
{
    QJsonArray on;
    // Passes zero as both earlier states to LineName::changed and collects the names it returns
    // into a JSON array.
    const QStringList names = LineName::changed(group, 0, inputs, 0, outputs);
    for (const QString &name : names)
        on.append(name);
    return on;
}

} // namespace

QByteArray level(bool on)
{
    return on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

std::optional<bool> parseLevel(const QByteArray &payload)
{
    // Trimmed and lower-cased first, so " On\n" and "TRUE" read as true; any other word gives
    // nullopt.
    const QByteArray word = payload.trimmed().toLower();
    if (word == "on" || word == "1" || word == "true")
        return true;
    if (word == "off" || word == "0" || word == "false")
        return false;
    return std::nullopt;
}

QByteArray report(const HubEvent &event)
{
    // Written out by hand: one of these goes out for every report of every
    // card, and QJsonDocument would cost more than all the rest of it.
    const CardReport &r = event.report;
    QByteArray out;
    out.reserve(160);
    out += "{\"time_us\":";
    out += QByteArray::number(qint64(r.timeUs));
    out += ",\"frame\":";
    out += QByteArray::number(uint(r.frame));
    out += ",\"group\":";
    out += QByteArray::number(uint(r.group));
    out += ",\"inputs\":";
    out += QByteArray::number(uint(r.inputs));
    out += ",\"outputs\":";
    out += QByteArray::number(uint(r.outputs));
    out += ",\"changed\":[";
    const int base = int(r.group) * CardState::LinesPerGroup;
    bool first = true;
    for (const bool output : {false, true}) {
        // XOR with the state before the report leaves one set bit for each line that flipped;
        // inputs are listed first, then outputs, each from the lowest bit up.
        std::uint32_t diff = output ? event.outputsBefore ^ r.outputs : event.inputsBefore ^ r.inputs;
        // diff &= diff - 1 clears the lowest set bit and __builtin_ctz gives its index, called
        // only while diff is nonzero. Example: inputs 0101 before and 0110 now in group 0 give
        // diff 0011, so "in0","in1"; with no change, "changed" is [].
        for (; diff != 0; diff &= diff - 1) {
            out += first ? "\"" : ",\"";
            out += output ? "out" : "in";
            out += QByteArray::number(base + __builtin_ctz(diff));
            out += '"';
            first = false;
        }
    }
    out += "]}";
    return out;
}

namespace {

// A name given twice in one JSON object, if any. Qt 5.15's parser loses the
// memory of a repeated name's earlier object or array, and a request that
// names a field twice is ambiguous anyway. Only the structure is followed
// here; each name is read by Qt, as a one-string array, so that escapes
// compare as what they stand for, and up to a NUL, as Qt compares them.
// Malformed text is left for the parser to refuse.
std::optional<QString> repeatedName(const QByteArray &json)
{
    // One open object or array; expectName is true where the next string is a member name: right
    // after '{' and after each comma inside an object.
    struct Level
    {
        bool object;
        bool expectName;
        QSet<QString> names;
    };
    std::vector<Level> levels;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            const int start = i;
            // Strings are skipped whole, a backslash also skipping the character after it, so
            // quotes, braces and commas inside a string never change the levels.
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                if (json[i] == '\\')
                    ++i;
            }
            // Only a string in name position counts; expectName then stays false until the next
            // comma, so the member's value is never taken for a name. An unterminated string is
            // ignored.
            if (i >= json.size() || levels.empty() || !levels.back().object || !levels.back().expectName)
                continue;
            levels.back().expectName = false;
            const QByteArray token = json.mid(start + 1, i - start - 1);
            const QJsonValue name = QJsonDocument::fromJson("[\"" + token + "\"]").array().at(0);
            QString text = name.isString() ? name.toString() : QString::fromLatin1(token);
            text.truncate(text.indexOf(QChar(0)) < 0 ? text.size() : text.indexOf(QChar(0)));
            // Names are kept per level: {"a":{"a":1}} passes, while {"a":1,"a":2} returns "a".
            if (levels.back().names.contains(text))
                return text;
            levels.back().names.insert(text);
        } else if (c == '{' || c == '[') {
            levels.push_back({c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expectName = true;
        }
    }
    return std::nullopt;
}

} // namespace

Request parseRequest(const QByteArray &payload)
{
    Request request;
    // none has no fields to read and serves only to record the early errors through fail().
    Fields none(QJsonObject(), request);
    // The size is checked before any scanning or parsing is done.
    if (payload.size() > MaxIncoming) {
        none.fail(BadRequest, QStringLiteral("longer than %1 bytes").arg(MaxIncoming));
        return request;
    }
    // Checked before Qt parses, because Qt keeps just one of the repeated members without saying
    // so.
    if (const std::optional<QString> repeated = repeatedName(payload)) {
        none.fail(BadRequest, QStringLiteral("%1 is given twice").arg(*repeated));
        return request;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        none.fail(BadRequest, QStringLiteral("not JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset));
        return request;
    }
    if (!document.isObject()) {
        none.fail(BadRequest, QStringLiteral("not a JSON object"));
        return request;
    }
    const QJsonObject object = document.object();
    request.id = object.value(QLatin1String("id"));
    // A missing id becomes JSON null, so every response carries an id key.
    if (request.id.isUndefined())
        request.id = QJsonValue();
    Fields fields(object, request);
    const QJsonValue command = object.value(QLatin1String("command"));
    // A command that is present but not a string is reported as missing too.
    if (!command.isString()) {
        fields.fail(BadRequest, QStringLiteral("command is missing"));
        return request;
    }
    request.name = command.toString();
    const CommandName *known = nullptr;
    for (const CommandName &c : commandNames()) {
        if (request.name == QLatin1String(c.name))
            known = &c;
    }
    // An unknown name gets StatusNotSupported and the list of known commands rather than
    // BadRequest.
    if (!known) {
        QStringList all;
        for (const CommandName &c : commandNames())
            all << QLatin1String(c.name);
        fields.fail(StatusNotSupported,
                    QStringLiteral("unknown command %1 (known: %2)").arg(request.name, all.join(QStringLiteral(", "))));
        return request;
    }
    request.command = known->command;
    // Any field outside id, command and the command's own list is refused, so a misspelt optional
    // field such as "prelude" fails instead of being ignored.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != QLatin1String("id") && it.key() != QLatin1String("command") && !known->fields.contains(it.key())) {
            fields.fail(BadRequest, QStringLiteral("unknown field %1 for %2").arg(it.key(), request.name));
            return request;
        }
    }

    switch (request.command) {
    case Request::Command::Write: {
        int line = 0;
        bool on = false;
        if (fields.integer("line", 0, 0xFFFF, StatusBadBitno, line) && fields.flag("on", on))
            request.card = HubCommand::write(line, on);
        break;
    }
    case Request::Command::Pulse: {
        int port = 0, count = 0, onMs = 0, offMs = 0, preludeMs = 0;
        bool positive = false;
        // Checked in order, stopping at the first failure; prelude_ms defaults to 0 and positive
        // to false, every other field is required.
        if (fields.integer("port", 0, CardState::Pulsers - 1, StatusBadPulserPort, port)
            && fields.integer("count", 1, 0xFFFF, BadRequest, count)
            && fields.integer("on_ms", 0, 0xFFFF, BadRequest, onMs)
            && fields.integer("off_ms", 0, 0xFFFF, BadRequest, offMs)
            && fields.integer("prelude_ms", 0, 0xFFFF, BadRequest, preludeMs, 0)
            && fields.flag("positive", positive, false))
            request.card = HubCommand::pulse(port, std::uint16_t(count), std::uint16_t(onMs), std::uint16_t(offMs),
                                             std::uint16_t(preludeMs), positive);
        break;
    }
    case Request::Command::PulseStop: {
        int port = 0;
        if (fields.integer("port", 0, CardState::Pulsers - 1, StatusBadPulserPort, port))
            request.card = HubCommand::pulseStop(port);
        break;
    }
    case Request::Command::DelayOff: {
        const QJsonValue unit = object.value(QLatin1String("unit_s"));
        // A non-number unit_s reads as -1 and is refused by the isDouble test; a unitCode of 0
        // from forSeconds is refused the same way.
        const int unitCode = DelayOffUnit::forSeconds(unit.toDouble(-1));
        int count = 0;
        if (!unit.isDouble() || unitCode == 0)
            fields.fail(StatusBadSecondEvery, QStringLiteral("unit_s must be 0.1, 0.5 or 1"));
        else if (fields.integer("count", 1, 9, StatusBadSecondEvery, count))
            request.card = HubCommand::delayOff(unitCode, count);
        break;
    }
    case Request::Command::Read:
        // group is optional: -1 asks for every group, which readResult takes for any negative
        // group.
        fields.integer("group", 0, CardState::MaxGroups - 1, StatusBadBitno, request.group, -1);
        break;
    case Request::Command::Info:
        break;
    }
    return request;
}

QByteArray response(const Request &request, const CommandResult &result, const QString &detail,
                    const QJsonObject &fields)
{
    // id, status, code and text are always present; command and detail only when there is one.
    QJsonObject object{
        {QStringLiteral("id"), request.id},
        {QStringLiteral("status"), result.ok() ? QStringLiteral("ok") : QStringLiteral("error")},
        {QStringLiteral("code"), result.status},
        {QStringLiteral("text"), result.text},
    };
    if (!request.name.isEmpty())
        object.insert(QStringLiteral("command"), request.name);
    if (!detail.isEmpty())
        object.insert(QStringLiteral("detail"), detail);
    // Extra fields are inserted last, so one sharing a key with the fields above replaces it.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject readResult(const CardState &state, int group)
{
    QJsonArray groups;
    // A group at or past state.groups matches nothing and yields an empty list.
    for (int g = 0; g < state.groups; ++g) {
        if (group >= 0 && g != group)
            continue;
        const std::uint32_t inputs = state.inputs[std::size_t(g)];
        const std::uint32_t outputs = state.outputs[std::size_t(g)];
        // The masks go out as doubles, which hold every 32-bit value exactly.
        groups.append(QJsonObject{
            {QStringLiteral("group"), g},
            {QStringLiteral("inputs"), double(inputs)},
            {QStringLiteral("outputs"), double(outputs)},
            {QStringLiteral("on"), linesOn(g, inputs, outputs)},
        });
    }
    return QJsonObject{
        {QStringLiteral("link"), state.linkUp ? QStringLiteral("up") : QStringLiteral("down")},
        {QStringLiteral("frame"), state.frame},
        {QStringLiteral("groups"), groups},
    };
}

QJsonObject infoResult(const CardInfo &info, const CardState &state)
{
    // A card type findCardKind does not know is named "Unknown", while type_code still gives the
    // raw value.
    const CardKind *kind = findCardKind(state.cardType);
    QJsonArray busy;
    // Each set bit of pulsersBusy becomes its port number: a mask of 0b101 lists ports 0 and 2.
    for (int p = 0; p < CardState::Pulsers; ++p) {
        if ((state.pulsersBusy >> p) & 1u)
            busy.append(p);
    }
    const CardCounters &c = state.counters;
    return QJsonObject{
        {QStringLiteral("name"), info.name},
        {QStringLiteral("address"), info.location.text()},
        {QStringLiteral("unit"), info.unit},
        {QStringLiteral("type"), kind ? QString::fromLatin1(kind->name) : QStringLiteral("Unknown")},
        {QStringLiteral("type_code"), state.cardType},
        {QStringLiteral("firmware"), state.firmware},
        {QStringLiteral("groups"), state.groups},
        {QStringLiteral("input_lines"), state.lines()},
        {QStringLiteral("output_lines"), state.lines()},
        {QStringLiteral("link"), state.linkUp ? QStringLiteral("up") : QStringLiteral("down")},
        {QStringLiteral("frame"), state.frame},
        {QStringLiteral("pulsers_busy"), busy},
        {QStringLiteral("reports"), double(c.reports)},
        {QStringLiteral("reports_lost"), double(c.reportsLost)},
        {QStringLiteral("reports_per_s"), state.reportsPerSecond},
        {QStringLiteral("writes"), double(c.writes)},
        {QStringLiteral("failed_writes"), double(c.failedWrites)},
        {QStringLiteral("link_drops"), double(c.linkDrops)},
    };
}

} // namespace MqttPayloads
