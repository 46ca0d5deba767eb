// The MQTT front's payload parsers, fed arbitrary messages: a set's level,
// a request, and the topic they came on. Besides not crashing, what they
// accept must hold together: a level reads back as itself, a request is
// answered with its own id as valid JSON, a refusal says why.
#include "gateway/mqtt/mqttpayloads.h"
#include "gateway/mqtt/mqtttopics.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray payload(reinterpret_cast<const char *>(data), int(size));

    if (const auto level = MqttPayloads::parseLevel(payload)) {
        if (MqttPayloads::parseLevel(MqttPayloads::level(*level)) != level)
            std::abort();
        const QByteArray word = payload.trimmed().toLower();
        if (word != "on" && word != "off" && word != "1" && word != "0" && word != "true" && word != "false")
            std::abort();
    }

    const MqttPayloads::Request request = MqttPayloads::parseRequest(payload);
    if (request.ok() != request.detail.isEmpty())
        std::abort();
    if (size > std::size_t(MqttPayloads::MaxIncoming) && request.ok())
        std::abort();
    if (request.ok() && request.forCard() && request.card.describe().isEmpty())
        std::abort();
    if (request.ok() && request.command == MqttPayloads::Request::Command::Read
        && (request.group < -1 || request.group >= CardState::MaxGroups))
        std::abort();
    const CommandResult result = CommandResult::of(request.error);
    QJsonParseError error;
    const QJsonObject response = QJsonDocument::fromJson(MqttPayloads::response(request, result, request.detail), &error).object();
    if (error.error != QJsonParseError::NoError || response.value(QStringLiteral("id")) != request.id
        || response.value(QStringLiteral("code")).toInt(-1) != request.error)
        std::abort();

    const MqttTopics::Incoming incoming = MqttTopics::parse(QStringLiteral("kelda"), payload);
    if (incoming.kind != MqttTopics::Incoming::Kind::None
        && (incoming.card.isEmpty() || incoming.card.contains(QLatin1Char('/')) || incoming.line.contains(QLatin1Char('/'))))
        std::abort();
    return 0;
}
