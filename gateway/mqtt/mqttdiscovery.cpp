/*
 * Builds the retained MQTT discovery configs for one card's lines, and the id text they are made
 * from. cardConfigs builds one device object per card, keyed by the objectIds of the gateway base
 * and the card name joined by "_". It then builds one config per input line (binary_sensor) and
 * one per output line (switch), with every input before any output. Each config goes to
 * prefix/component/unique_id/config as compact JSON, and all of them carry the same two-entry
 * availability list. statusTopic names the topic whose "online" makes the front send the configs
 * again.
 */
#include "gateway/mqtt/mqttdiscovery.h"

#include "gateway/hub/linename.h"
#include "gateway/mqtt/mqtttopics.h"
#include "platform/api/cardkind.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace MqttDiscovery {

QByteArray statusTopic(const QString &prefix)
{
    return prefix.toUtf8() + "/status";
}

// Example: "Pump 1" becomes "Pump_1" plus "_" and the first 8 hex digits of the SHA-1 of its UTF-8
// bytes. "Pump_1" has nothing replaced and stays as it is, so the two texts never share an id. An
// empty text also gets the suffix, so the id is never empty.
QString objectId(const QString &text)
{
    QString id;
    bool changed = false;
    // Iteration is per UTF-16 unit, so a character outside the basic plane becomes two
    // underscores.
    for (const QChar c : text) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                             || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_')
                             || c == QLatin1Char('-');
        id += allowed ? c : QLatin1Char('_');
        changed |= !allowed;
    }
    if (changed || id.isEmpty())
        id += QLatin1Char('_')
              + QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    return id;
}

QVector<Config> cardConfigs(const QString &prefix, const QString &base, const CardInfo &info, const CardState &state,
                            int qos)
{
    const QString deviceId = objectId(base) + QLatin1Char('_') + objectId(info.name);
    // An unknown card type gives a null kind, and the model then falls back to a fixed text.
    const CardKind *kind = findCardKind(state.cardType);
    QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{deviceId}},
        {QStringLiteral("name"), info.name},
        {QStringLiteral("manufacturer"), QStringLiteral("KELDA")},
        {QStringLiteral("model"), kind ? QString::fromLatin1(kind->name) : QStringLiteral("KELDA card")},
    };
    // A negative firmware number leaves sw_version out of the device.
    if (state.firmware >= 0)
        device.insert(QStringLiteral("sw_version"), QString::number(state.firmware));
    QJsonObject origin{{QStringLiteral("name"), QStringLiteral("keldagw")}};
    if (!QCoreApplication::applicationVersion().isEmpty())
        origin.insert(QStringLiteral("sw_version"), QCoreApplication::applicationVersion());
    const auto available = [](const QByteArray &topic) {
        return QJsonObject{
            {QStringLiteral("topic"), QString::fromUtf8(topic)},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        };
    };
    // The gateway's topic comes first and the card's second; with availability_mode "all", both
    // must say "online".
    const QJsonArray availability{available(MqttTopics::gatewayAvailability(base)),
                                  available(MqttTopics::cardAvailability(base, info.name))};

    QVector<Config> configs;
    configs.reserve(2 * state.lines());
    // Inputs come first: for a card of 8 lines, configs 0 to 7 are binary_sensors and 8 to 15 are
    // switches.
    for (const bool output : {false, true}) {
        for (int line = 0; line < state.lines(); ++line) {
            const QString name = output ? LineName::output(line) : LineName::input(line);
            const QString uniqueId = deviceId + QLatin1Char('_') + name;
            const QString component = output ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
            const QByteArray stateTopic = MqttTopics::line(base, info.name, output, line);
            QJsonObject config{
                {QStringLiteral("name"), name},
                {QStringLiteral("unique_id"), uniqueId},
                {QStringLiteral("state_topic"), QString::fromUtf8(stateTopic)},
                {QStringLiteral("payload_on"), QStringLiteral("ON")},
                {QStringLiteral("payload_off"), QStringLiteral("OFF")},
                {QStringLiteral("availability"), availability},
                {QStringLiteral("availability_mode"), QStringLiteral("all")},
                {QStringLiteral("qos"), qos},
                {QStringLiteral("device"), device},
                {QStringLiteral("origin"), origin},
            };
            // Only outputs get a command topic. Commands are not retained, so the broker keeps no
            // old command to replay.
            if (output) {
                // The state follows the card's report, never the command.
                config.insert(QStringLiteral("command_topic"), QString::fromUtf8(MqttTopics::set(base, info.name, line)));
                config.insert(QStringLiteral("state_on"), QStringLiteral("ON"));
                config.insert(QStringLiteral("state_off"), QStringLiteral("OFF"));
                config.insert(QStringLiteral("optimistic"), false);
                config.insert(QStringLiteral("retain"), false);
            }
            // The topic is built from the unique id, so a second card with the same name under the
            // same base would overwrite the first card's configs.
            configs.append({prefix.toUtf8() + '/' + component.toUtf8() + '/' + uniqueId.toUtf8() + "/config",
                            QJsonDocument(config).toJson(QJsonDocument::Compact)});
        }
    }
    return configs;
}

} // namespace MqttDiscovery
