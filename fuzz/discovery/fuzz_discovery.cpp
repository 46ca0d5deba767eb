// The UDP command parser and the reply parsers, fed arbitrary datagrams.
// Besides not crashing, the parsers must agree with each other: a request the
// responder accepts round-trips through the reply it builds and the
// requester's reply test.
#include "shared/discovery/discoveryprotocol.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace DiscoveryProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));

    const bool utf8 = isUtf8(datagram);
    if (utf8 && toText(datagram).toUtf8() != datagram)
        std::abort();

    if (const auto request = parseRequest(datagram)) {
        // Only a query may carry bytes that are not text.
        if (!datagram.startsWith(requestKeyword(request->command))
            || (!utf8 && request->command != Command::GetInfo))
            std::abort();
        if (request->command != Command::GetInfo) {
            const bool valid = isValidValue(request->command, request->value);
            const QByteArray reply = setReply(request->command, request->targetMac, request->value, valid);
            const auto result = setReplyResult(reply, request->command, toText(request->targetMac),
                                               toText(request->value));
            if (!result || *result != valid)
                std::abort();
            if (isValidMac(request->value) && request->value.size() != 17)
                std::abort();
        }
    }

    // The card's answer: silent unless addressed, changed only when it says
    // SUCCESS, and never for a datagram the request parser drops.
    const Identity card{QStringLiteral("02:DE:00:00:00:01"), QStringLiteral("10.0.0.2"),
                        QStringLiteral("255.255.255.0"), QStringLiteral("10.0.0.1")};
    const auto answer = answerRequest(datagram, card, Port);
    if (answer.has_value() != parseRequest(datagram).has_value())
        std::abort();
    if (answer) {
        const bool same = answer->identity.mac == card.mac && answer->identity.ip == card.ip
                          && answer->identity.subnetMask == card.subnetMask
                          && answer->identity.gateway == card.gateway;
        if (!answer->addressed && (!answer->reply.isEmpty() || answer->changed || !same))
            std::abort();
        if (answer->addressed && answer->reply.isEmpty())
            std::abort();
        if (!answer->changed && !same)
            std::abort();
        if (answer->changed != answer->reply.endsWith(QByteArray(";") + SuccessResult))
            std::abort();
    }

    if (const auto identity = parseInfoReply(datagram)) {
        const QByteArray rebuilt = infoReply(*identity, Port);
        const auto again = parseInfoReply(rebuilt);
        if (!again || again->mac != identity->mac || again->ip != identity->ip
            || again->subnetMask != identity->subnetMask || again->gateway != identity->gateway)
            std::abort();
    }

    setReplyResult(datagram, Command::SetMac, QStringLiteral("02:DE:00:00:00:01"), QStringLiteral("02:de:00:00:00:02"));
    isValidIpv4(datagram);
    return 0;
}
