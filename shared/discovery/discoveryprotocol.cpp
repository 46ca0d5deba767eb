/*
 * Implements the protocol's message building and parsing for both sides, with no socket involved.
 * The requester builds messages with queryRequest and setRequest and reads the answers with
 * parseInfoReply and setReplyResult. These readers check for UTF-8, decode the whole datagram,
 * split it into fields and compare the fields as text. The responder runs answerRequest, which
 * calls parseRequest, checks the target MAC, validates the value with isValidValue, and builds its
 * answer with infoReply or setReply. parseRequest walks the raw bytes with takeField.
 * requestKeyword and replyKeyword switch on the same Command, so a request and its reply are
 * paired through that enumerator.
 */
#include "shared/discovery/discoveryprotocol.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QStringList>

namespace DiscoveryProtocol {

// setReplyResult counts only an exact SuccessResult as success, so InvalidFormatResult and any
// other result field read as false.
const char SuccessResult[] = "SUCCESS";
const char InvalidFormatResult[] = "INVALID_FORMAT";

namespace {

// The keywords are distinct and compared whole, so the order here does not change which command
// parseRequest finds.
constexpr Command AllCommands[] = {Command::GetInfo, Command::SetIp, Command::SetMac,
                                   Command::SetSubnetMask, Command::SetGateway};

// One field of a datagram starting at from: up to the next ";" or the end.
// Returns the position after the ";" (or -1 when the datagram ended).
int takeField(const QByteArray &datagram, int from, QByteArray *field)
{
    // from equal to the size gives an empty field and -1, because indexOf finds nothing and mid
    // returns empty. A -1 carried over from an earlier call also gives an empty field, which is
    // how a missing field reads as empty.
    if (from < 0 || from > datagram.size()) {
        field->clear();
        return -1;
    }
    const int end = datagram.indexOf(Separator, from);
    if (end < 0) {
        *field = datagram.mid(from);
        return -1;
    }
    *field = datagram.mid(from, end - from);
    return end + 1;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

const char *requestKeyword(Command command)
{
    switch (command) {
    case Command::GetInfo:
        return "CMD:GET_INFO";
    case Command::SetIp:
        return "CMD:SET_IP";
    case Command::SetMac:
        return "CMD:SET_MAC";
    case Command::SetSubnetMask:
        return "CMD:SET_SUBNETMASK";
    case Command::SetGateway:
        return "CMD:SET_GATEWAY";
    }
    // Reached only for a value outside the five enumerators.
    return "";
}

const char *replyKeyword(Command command)
{
    switch (command) {
    case Command::GetInfo:
        return "RESP:INFO";
    case Command::SetIp:
        return "RESP:SET_IP";
    case Command::SetMac:
        return "RESP:SET_MAC";
    case Command::SetSubnetMask:
        return "RESP:SET_SUBNETMASK";
    case Command::SetGateway:
        return "RESP:SET_GATEWAY";
    }
    return "";
}

bool isUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int n = bytes.size();
    int i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int follow;
        unsigned int code;
        unsigned int minimum;
        // A lead byte 110xxxxx needs one continuation byte, 1110xxxx needs two and 11110xxx needs
        // three. A stray continuation byte (0x80–0xBF) or a byte of 0xF8 and above falls to the
        // else and is rejected. For example, C0 80 decodes to 0, which is below the minimum 0x80,
        // so it is rejected as overlong.
        if ((c & 0xE0) == 0xC0) {
            follow = 1;
            code = c & 0x1F;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            code = c & 0x0F;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
            code = c & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // This check runs before any continuation byte is read. For example, a trailing E2 82 has
        // one byte after the lead where two are needed, so it is rejected instead of read past the
        // end.
        if (n - i - 1 < follow)
            return false;
        for (int k = 1; k <= follow; ++k) {
            const unsigned char f = p[i + k];
            if ((f & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (f & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += follow + 1;
    }
    return true;
}

QString toText(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

QByteArray queryRequest()
{
    return QByteArray(requestKeyword(Command::GetInfo)) + Separator;
}

QByteArray setRequest(Command command, const QString &mac, const QString &value)
{
    // Both arguments in one pass, so a "%1" inside the MAC stays as it is.
    const QString format = QLatin1String(requestKeyword(command)) + QLatin1String(";%1;%2");
    return format.arg(mac, value).toUtf8();
}

std::optional<Identity> parseInfoReply(const QByteArray &datagram)
{
    if (!isUtf8(datagram))
        return std::nullopt;
    // KeepEmptyParts keeps the field positions fixed. "RESP:INFO;m;;;g;23456" still puts the
    // gateway at index 4, with an empty ip and mask, and fields after the fifth are ignored.
    const QStringList fields = toText(datagram).split(QLatin1Char(Separator), Qt::KeepEmptyParts);
    if (fields.size() < 5 || fields.at(0) != QLatin1String(replyKeyword(Command::GetInfo)))
        return std::nullopt;
    return Identity{fields.at(1), fields.at(2), fields.at(3), fields.at(4)};
}

std::optional<bool> setReplyResult(const QByteArray &datagram, Command command,
                                   const QString &mac, const QString &value)
{
    if (command == Command::GetInfo || !isUtf8(datagram))
        return std::nullopt;
    const QStringList fields = toText(datagram).split(QLatin1Char(Separator), Qt::KeepEmptyParts);
    if (fields.size() < 4 || fields.at(0) != QLatin1String(replyKeyword(command))
        || fields.at(1) != mac || fields.at(2) != value)
        return std::nullopt;
    return fields.at(3) == QLatin1String(SuccessResult);
}

std::optional<Request> parseRequest(const QByteArray &datagram)
{
    QByteArray keyword;
    // The keyword is compared as raw bytes before any UTF-8 check. "CMD:GET_INFO" with no ";"
    // matches whole, while "CMD:GET_INFOX" does not.
    int next = takeField(datagram, 0, &keyword);
    for (Command command : AllCommands) {
        if (keyword != requestKeyword(command))
            continue;
        Request request;
        request.command = command;
        // A query ignores what follows its keyword; a set command carrying
        // bytes that are not text must not become an identity.
        if (command != Command::GetInfo && !isUtf8(datagram))
            return std::nullopt;
        if (command != Command::GetInfo) {
            // Trace for "CMD:SET_IP;aa": the first call yields "CMD:SET_IP" and returns 11, this
            // call yields "aa" and returns -1, and the next call then leaves the value empty.
            next = takeField(datagram, next, &request.targetMac);
            takeField(datagram, next, &request.value);
        }
        return request;
    }
    return std::nullopt;
}

bool isValidMac(const QByteArray &text)
{
    if (text.size() != 17)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const bool colonPlace = i % 3 == 2;
        if (colonPlace ? text.at(i) != ':' : !isHexDigit(text.at(i)))
            return false;
    }
    return true;
}

bool isValidIpv4(const QByteArray &text)
{
    // QHostAddress reads only up to a NUL and would pass "10.0.0.1\0junk".
    if (text.contains('\0'))
        return false;
    const QHostAddress address(toText(text));
    // QHostAddress also accepts IPv6 text, and the protocol test rejects it. For example, "::1"
    // parses but fails here.
    return !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isValidValue(Command command, const QByteArray &value)
{
    switch (command) {
    case Command::SetIp:
        return true;
    case Command::SetMac:
        return isValidMac(value);
    case Command::SetSubnetMask:
    case Command::SetGateway:
        return isValidIpv4(value);
    case Command::GetInfo:
        break;
    }
    return false;
}

std::optional<CardAnswer> answerRequest(const QByteArray &datagram, const Identity &identity, quint16 port)
{
    const std::optional<Request> request = parseRequest(datagram);
    if (!request)
        return std::nullopt;
    // The answer starts out not addressed, not changed and with an empty reply. That is exactly
    // what is returned for a set command naming another card.
    CardAnswer answer;
    answer.request = *request;
    answer.identity = identity;
    if (request->command == Command::GetInfo) {
        answer.addressed = true;
        answer.reply = infoReply(identity, port);
        return answer;
    }
    // Set commands are broadcast: only the card named by its MAC acts.
    if (toText(request->targetMac) != identity.mac)
        return answer;
    answer.addressed = true;
    // An addressed command with an invalid value still gets a reply, carrying INVALID_FORMAT, and
    // its identity stays as it was.
    answer.changed = isValidValue(request->command, request->value);
    if (answer.changed) {
        const QString value = toText(request->value);
        switch (request->command) {
        case Command::SetIp:
            answer.identity.ip = value;
            break;
        case Command::SetMac:
            answer.identity.mac = value;
            break;
        case Command::SetSubnetMask:
            answer.identity.subnetMask = value;
            break;
        case Command::SetGateway:
            answer.identity.gateway = value;
            break;
        case Command::GetInfo:
            break;
        }
    }
    // The reply echoes the bytes received, not the stored text, so the requester's exact match on
    // MAC and value holds. For example, SET_MAC with "zz" gives
    // "RESP:SET_MAC;<mac>;zz;INVALID_FORMAT".
    answer.reply = setReply(request->command, request->targetMac, request->value, answer.changed);
    return answer;
}

QByteArray infoReply(const Identity &identity, quint16 port)
{
    const QStringList fields{QLatin1String(replyKeyword(Command::GetInfo)), identity.mac, identity.ip,
                             identity.subnetMask, identity.gateway, QString::number(port)};
    // With port 23456 the last field is "23456". parseInfoReply needs only the first five fields.
    return fields.join(QLatin1Char(Separator)).toUtf8();
}

QByteArray setReply(Command command, const QByteArray &targetMac, const QByteArray &value,
                    bool success)
{
    QByteArray reply(replyKeyword(command));
    reply += Separator;
    reply += targetMac;
    reply += Separator;
    reply += value;
    reply += Separator;
    reply += success ? SuccessResult : InvalidFormatResult;
    return reply;
}

} // namespace DiscoveryProtocol
