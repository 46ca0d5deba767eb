/*
 * Keeps a list of (address, prefix length) pairs. add turns one text into a pair, and allows tests
 * a client address against each pair in turn.
 */
#include "gateway/modbus/clientfilter.h"

ClientFilter ClientFilter::loopback()
{
    ClientFilter filter;
    QString unused;
    filter.add(QStringLiteral("127.0.0.0/8"), unused);
    filter.add(QStringLiteral("::1/128"), unused);
    return filter;
}

bool ClientFilter::add(const QString &text, QString &error)
{
    QPair<QHostAddress, int> subnet;
    if (text.contains(QLatin1Char('/'))) {
        subnet = QHostAddress::parseSubnet(text);
    } else {
        const QHostAddress single(text);
        // A bare address becomes a host subnet, /32 for IPv4 and /128 otherwise. Unparsable text
        // stays a null address and is rejected below.
        subnet = {single, single.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    }
    // parseSubnet reports failure as a null address with prefix -1.
    if (subnet.first.isNull() || subnet.second < 0) {
        error = QStringLiteral("not an address or a subnet like 10.0.0.0/8: %1").arg(text);
        return false;
    }
    subnets.append(subnet);
    return true;
}

bool ClientFilter::allows(const QHostAddress &client) const
{
    QHostAddress address = client;
    bool mapped = false;
    const quint32 v4 = client.toIPv4Address(&mapped);
    // Without this, an IPv4-mapped client would never match an IPv4 subnet.
    if (mapped)
        address = QHostAddress(v4);
    for (const auto &subnet : subnets) {
        if (address.isInSubnet(subnet))
            return true;
    }
    return false;
}
