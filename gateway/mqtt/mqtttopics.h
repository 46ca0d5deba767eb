#pragma once

#include <QByteArray>
#include <QString>

// The gateway's topics under its base (default "kelda"); N is a card's name,
// L a line number:
//   BASE/availability            the gateway, "online" / "offline"
//   BASE/N/availability          the card's link
//   BASE/N/in/L, BASE/N/out/L    a line, "ON" / "OFF"
//   BASE/N/report                every report of the card, JSON
//   BASE/N/out/L/set             switches output L
//   BASE/N/request -> BASE/N/response
namespace MqttTopics {

QByteArray gatewayAvailability(const QString &base);
QByteArray cardAvailability(const QString &base, const QString &card);
QByteArray line(const QString &base, const QString &card, bool output, int line);
QByteArray report(const QString &base, const QString &card);
QByteArray request(const QString &base, const QString &card);
QByteArray response(const QString &base, const QString &card);
QByteArray set(const QString &base, const QString &card, int line);
// The subscription that takes every output's set topic of a card.
QByteArray setFilter(const QString &base, const QString &card);

// A topic the gateway subscribed to, taken apart.
struct Incoming
{
    enum class Kind { None,
                      Set,
                      Request };
    Kind kind = Kind::None;
    QString card;
    QString line; // Set: the level between "out/" and "/set", unchecked
};
Incoming parse(const QString &base, const QByteArray &topic);

// A base topic or discovery prefix: levels of a topic one may publish to,
// without wildcards, "$" in front (the broker's own), empty levels or a "/"
// at either end. An empty string when usable, else what is wrong.
QString checkBase(const QString &base);
// A card's name as one topic level: not empty, no "/", "+" or "#".
QString checkCardName(const QString &name);

} // namespace MqttTopics
