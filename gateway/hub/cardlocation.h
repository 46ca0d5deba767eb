#pragma once

#include <QString>
#include <QVector>

// Where a card is reached: its transport and the address that transport
// reads ("127.0.0.1:8088", "ttyUSB0", "3" for emulated PCIe card 3).
struct CardLocation
{
    enum class Transport { Net,
                           Serial,
                           Pcie };

    Transport transport = Transport::Net;
    QString address;

    // "net", "serial" or "pcie".
    static QString transportName(Transport transport);
    QString transportName() const { return transportName(transport); }
    // "net:127.0.0.1:8088", as the card is given on the command line.
    QString text() const { return transportName() + QLatin1Char(':') + address; }

    bool operator==(const CardLocation &other) const
    {
        return transport == other.transport && address == other.address;
    }
};

// One card argument, "[T:]ADDRESS" with T net (the default), serial or pcie,
// in the cards it names: "net:HOST:P1-P2" names one card on each port from
// P1 to P2. Empty, with error set, when the text names no card.
QVector<CardLocation> parseCardLocations(const QString &text, QString &error);
