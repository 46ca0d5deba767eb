#pragma once

#include <QByteArray>
#include <QString>

// How the gateway reaches its MQTT broker and what it publishes there.
struct MqttSettings
{
    static constexpr int DefaultPort = 1883;

    QString host; // empty: no MQTT
    int port = DefaultPort;
    QString clientId; // empty: keldagw-<host name>
    QString user;
    QString passwordFile;
    QByteArray password; // read from passwordFile; never shown anywhere
    QString caFile;      // set: TLS, the broker's certificate checked against it and its host name
    QString certFile;    // a client certificate, with keyFile
    QString keyFile;
    QString topic = QStringLiteral("kelda");
    int qos = 1; // of reports, states and responses
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");

    bool enabled() const { return !host.isEmpty(); }
    // "127.0.0.1:1883", "[::1]:1883"
    QString broker() const;
    // The client id given, or keldagw-<host name>.
    QString effectiveClientId() const;
};
