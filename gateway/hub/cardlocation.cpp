/*
 * Turns one card argument into the cards it names. parseCardLocations matches a "serial:", "pcie:"
 * or "net:" prefix and applies that transport's rule to the rest. Text with none of these prefixes
 * is read as a net address. netLocations splits HOST from a port or port range at the last colon,
 * checks that the host is an IP address, and yields one location per port. Any failure returns an
 * empty vector with error set.
 */
#include "gateway/hub/cardlocation.h"

#include "platform/pcie/pcieconfig.h"

#include <QHostAddress>

namespace {

// PCIe card numbers are accepted from 0 to PcieCards - 1.
constexpr int PcieCards = int(PcieConfig::MaxCards);
// A range makes this many cards at most; more is a typing mistake.
constexpr int MaxRange = 256;

bool parsePort(const QString &text, int &port)
{
    bool ok = false;
    port = text.toInt(&ok);
    // toInt accepts a leading '+', so it is refused here, as are 0 and anything past 65535.
    return ok && !text.startsWith(QLatin1Char('+')) && port >= 1 && port <= 65535;
}

QVector<CardLocation> netLocations(const QString &address, QString &error)
{
    // The last colon is used, so an IPv6 host such as "[::1]:502" keeps its own colons. A colon at
    // 0 means the host is empty.
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        error = QStringLiteral("not HOST:PORT: %1").arg(address);
        return {};
    }
    const QString host = address.left(colon);
    const QString ports = address.mid(colon + 1);
    QHostAddress ip;
    const bool v6 = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    if (!ip.setAddress(v6 ? host.mid(1, host.size() - 2) : host)
        || (ip.protocol() == QAbstractSocket::IPv6Protocol) != v6) {
        error = QStringLiteral("not an IP address (IPv6 in brackets): %1").arg(host);
        return {};
    }
    int first = 0;
    int last = 0;
    const int dash = ports.indexOf(QLatin1Char('-'));
    // With a dash, both sides must be ports, so "502-" fails because its empty right side does not
    // parse.
    if (dash < 0 ? !parsePort(ports, first) : !parsePort(ports.left(dash), first) || !parsePort(ports.mid(dash + 1), last)) {
        error = QStringLiteral("not a port or a range P1-P2 of ports 1 to 65535: %1").arg(ports);
        return {};
    }
    if (dash < 0)
        last = first;
    // The range names last - first + 1 cards: "502-757" gives 256 and passes, while "502-758"
    // gives 257 and fails.
    if (last < first || last - first >= MaxRange) {
        error = QStringLiteral("port range %1 must go upwards and name at most %2 cards").arg(ports).arg(MaxRange);
        return {};
    }
    QVector<CardLocation> locations;
    for (int port = first; port <= last; ++port)
        locations.append({CardLocation::Transport::Net, QStringLiteral("%1:%2").arg(host).arg(port)});
    return locations;
}

} // namespace

QString CardLocation::transportName(Transport transport)
{
    switch (transport) {
    case Transport::Net: return QStringLiteral("net");
    case Transport::Serial: return QStringLiteral("serial");
    case Transport::Pcie: return QStringLiteral("pcie");
    }
    return QString();
}

QVector<CardLocation> parseCardLocations(const QString &text, QString &error)
{
    error.clear();
    // Net is tried last, and text that matches no prefix falls through to be read as a net
    // address.
    for (const auto transport : {CardLocation::Transport::Serial, CardLocation::Transport::Pcie, CardLocation::Transport::Net}) {
        const QString prefix = CardLocation::transportName(transport) + QLatin1Char(':');
        if (!text.startsWith(prefix))
            continue;
        const QString address = text.mid(prefix.size());
        if (transport == CardLocation::Transport::Net)
            return netLocations(address, error);
        if (transport == CardLocation::Transport::Serial) {
            if (address.isEmpty()) {
                error = QStringLiteral("no serial port named: %1").arg(text);
                return {};
            }
            return {{transport, address}};
        }
        bool ok = false;
        const int card = address.toInt(&ok);
        if (!ok || address.startsWith(QLatin1Char('+')) || card < 0 || card >= PcieCards) {
            error = QStringLiteral("not a PCIe card number 0 to %1: %2").arg(PcieCards - 1).arg(address);
            return {};
        }
        // The number is written back normalised, so "pcie:03" gives address "3".
        return {{transport, QString::number(card)}};
    }
    return netLocations(text, error);
}
