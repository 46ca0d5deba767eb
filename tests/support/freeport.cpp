/*
 * Binds an ephemeral port on the any-address, returns its number, and releases it.
 */
#include "tests/support/freeport.h"

#include <QHostAddress>
#include <QUdpSocket>

quint16 freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::Any), 0))
        return 0;
    return probe.localPort();
}
