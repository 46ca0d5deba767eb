#pragma once

#include "gateway/hub/cardstate.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// Home Assistant's MQTT discovery: one device per card, a binary_sensor per
// input and a switch per output, each a retained JSON config on
// PREFIX/<component>/<unique_id>/config. Every entity is available only while
// both the gateway and its card are online (availability_mode "all").
namespace MqttDiscovery {

struct Config
{
    QByteArray topic;
    QByteArray payload;
};

// Home Assistant says "online" here when it (re)starts: the configs are
// sent again then.
QByteArray statusTopic(const QString &prefix);

// Text as an id Home Assistant takes in a topic: [a-zA-Z0-9_-] only. Any
// other character becomes "_", and a hash of the text is added so that
// names differing only there keep ids of their own.
QString objectId(const QString &text);

// The configs of one card's lines. base names the gateway, so the ids of two
// gateways on one broker never meet.
QVector<Config> cardConfigs(const QString &prefix, const QString &base, const CardInfo &info, const CardState &state,
                            int qos);

} // namespace MqttDiscovery
