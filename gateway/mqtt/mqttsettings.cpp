/*
 * Formats the broker as host:port, putting an IPv6 host in brackets, and derives a client id from
 * the host name when none is set.
 */
#include "gateway/mqtt/mqttsettings.h"

#include <QSysInfo>

QString MqttSettings::broker() const
{
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

QString MqttSettings::effectiveClientId() const
{
    return clientId.isEmpty() ? QStringLiteral("keldagw-") + QSysInfo::machineHostName() : clientId;
}
