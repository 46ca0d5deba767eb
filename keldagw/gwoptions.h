#pragma once

#include "gateway/hub/cardhub.h"
#include "gateway/modbus/clientfilter.h"
#include "gateway/mqtt/mqttsettings.h"
#include "keldagw/httpsetup.h"
#include "shared/eventlog/eventlog.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// What keldagw serves: the command line over the optional INI file. A front
// with options of its own adds them here, to the command line, and as a
// group of the INI file ([mqtt], [http]) beside [gateway] and [cardK].
struct GatewayOptions
{
    static constexpr int MaxCards = 256;

    QVector<CardHub::Card> cards;
    bool readOnly = false;
    LogFormat log = LogFormat::Text;

    struct Modbus
    {
        QString host = QStringLiteral("127.0.0.1");
        quint16 port = 502;
        ClientFilter allow = ClientFilter::loopback();
    };
    std::optional<Modbus> modbus;
    std::optional<HttpOptions> http;
    MqttSettings mqtt; // MQTT when mqtt.enabled()

    // At least one way in to the cards.
    bool anyFront() const { return modbus.has_value() || http.has_value() || mqtt.enabled(); }
};

// Options to run with, or a text for standard output (help, version) or an
// error for standard error, and the exit status that goes with it.
struct GatewayParse
{
    std::optional<GatewayOptions> options;
    QString message;
    int exitCode = 0;
};

GatewayParse parseGatewayOptions(const QStringList &arguments);

// "[HOST:]PORT", HOST an IP address (IPv6 in brackets), 127.0.0.1 unless given.
bool parseListenAddress(const QString &text, QString &host, quint16 &port);
