#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// The UDP discovery and configuration protocol of the KELDA network cards:
// one text message per datagram, fields separated by ";", no trimming, case
// significant. The responder (virtual board) and the requester (DeviceManager)
// both use these definitions; nothing here touches a socket, so every parser
// can be fed arbitrary bytes.
namespace DiscoveryProtocol {

constexpr quint16 Port = 23456;
constexpr char Separator = ';';

enum class Command { GetInfo,
                     SetIp,
                     SetMac,
                     SetSubnetMask,
                     SetGateway };

// "CMD:GET_INFO", "CMD:SET_IP", ... (without the ";").
const char *requestKeyword(Command command);
// "RESP:INFO", "RESP:SET_IP", ... (without the ";").
const char *replyKeyword(Command command);

extern const char SuccessResult[];       // "SUCCESS"
extern const char InvalidFormatResult[]; // "INVALID_FORMAT"

// The identity a responder reports; also what a query reply carries.
struct Identity
{
    QString mac;
    QString ip;
    QString subnetMask;
    QString gateway;
};

// Messages are text. The requester sends UTF-8; a datagram that is not valid
// UTF-8 is not a message of this protocol on either side.
bool isUtf8(const QByteArray &bytes);
// The bytes as text, every one of them: QString::fromUtf8(QByteArray) would
// stop at the first NUL and let "<mac>\0junk" pass for "<mac>".
QString toText(const QByteArray &bytes);

// Requester side.

// "CMD:GET_INFO;"
QByteArray queryRequest();
// "CMD:SET_IP;<mac>;<value>" and so on, UTF-8. The values are put in as they
// stand: a "%" in them is never substituted again.
QByteArray setRequest(Command command, const QString &mac, const QString &value);
// An accepted query reply: valid UTF-8, at least five fields, the first one
// exactly "RESP:INFO". The port field is not read.
std::optional<Identity> parseInfoReply(const QByteArray &datagram);
// The outcome a set reply gives for the command that was sent: nullopt when
// the datagram is not the answer to it (keyword, echoed MAC and echoed value
// must match, and there must be a result field), true for "SUCCESS", false
// for any other result.
std::optional<bool> setReplyResult(const QByteArray &datagram, Command command,
                                   const QString &mac, const QString &value);

// Responder side.

struct Request
{
    Command command = Command::GetInfo;
    // Fields 2 and 3 as received; a missing field reads as empty. Empty for
    // the query, whose further fields are ignored.
    QByteArray targetMac;
    QByteArray value;
};

// The request a datagram carries, or nullopt when the responder must drop it
// (unknown keyword, wrong case, anything but ";" or the end after the keyword,
// not UTF-8).
std::optional<Request> parseRequest(const QByteArray &datagram);

// Exactly 17 characters, ":" at 2, 5, 8, 11 and 14, hexadecimal digits of
// either case elsewhere.
bool isValidMac(const QByteArray &text);
// Text that QHostAddress parses as an IPv4 address.
bool isValidIpv4(const QByteArray &text);
// The responder's rule for the value of a set command; SET_IP takes anything.
bool isValidValue(Command command, const QByteArray &value);

// What a card does with one datagram: the request it read, whether the
// request concerns it, the reply to send back (empty: stay silent) and its
// identity after the request.
struct CardAnswer
{
    Request request;
    // The query, or a set command naming this card's MAC exactly.
    bool addressed = false;
    // A set command addressed to the card with a valid value: the identity
    // changed (to the same text, possibly).
    bool changed = false;
    QByteArray reply;
    Identity identity;
};

// The card's side of the protocol for one datagram, given the card's identity
// and the port it reports. nullopt: not a request; the card drops it without
// a trace. SET_IP and SET_MAC store the value as received, the mask and the
// gateway once they read as IPv4 addresses.
std::optional<CardAnswer> answerRequest(const QByteArray &datagram, const Identity &identity, quint16 port);

// "RESP:INFO;<mac>;<ip>;<mask>;<gateway>;<port>", no trailing ";".
QByteArray infoReply(const Identity &identity, quint16 port);
// "RESP:SET_...;<targetMac>;<value>;SUCCESS" or ";INVALID_FORMAT".
QByteArray setReply(Command command, const QByteArray &targetMac, const QByteArray &value,
                    bool success);

} // namespace DiscoveryProtocol
