/*
 * Builds each topic the gateway publishes or subscribes to by joining the base, the card's name
 * and a fixed tail as UTF-8 bytes, and parse takes incoming topics apart again. parse inverts only
 * request and set: it strips the base prefix and matches the remaining levels, so every other
 * shape comes back as Kind::None. checkBase and checkCardName return an empty string when a name
 * can stand in these topics, otherwise the reason it cannot.
 */
#include "gateway/mqtt/mqtttopics.h"

#include <QStringList>

namespace MqttTopics {

namespace {

// Concatenates without any check: a card name holding '/' would add levels, which is what
// checkCardName refuses.
QByteArray join(const QString &base, const QString &card, const char *rest)
{
    return base.toUtf8() + '/' + card.toUtf8() + '/' + rest;
}

} // namespace

QByteArray gatewayAvailability(const QString &base)
{
    return base.toUtf8() + "/availability";
}

QByteArray cardAvailability(const QString &base, const QString &card)
{
    return join(base, card, "availability");
}

QByteArray line(const QString &base, const QString &card, bool output, int line)
{
    return join(base, card, output ? "out/" : "in/") + QByteArray::number(line);
}

QByteArray report(const QString &base, const QString &card)
{
    return join(base, card, "report");
}

QByteArray request(const QString &base, const QString &card)
{
    return join(base, card, "request");
}

QByteArray response(const QString &base, const QString &card)
{
    return join(base, card, "response");
}

QByteArray set(const QString &base, const QString &card, int line)
{
    // kelda/c1/out/5/set; the + in setFilter matches exactly this one level, the line number.
    return join(base, card, "out/") + QByteArray::number(line) + "/set";
}

QByteArray setFilter(const QString &base, const QString &card)
{
    return join(base, card, "out/+/set");
}

Incoming parse(const QString &base, const QByteArray &topic)
{
    Incoming incoming;
    const QByteArray prefix = base.toUtf8() + '/';
    // Matching on the prefix with its trailing slash keeps a base kelda from taking topics under
    // keldax.
    if (!topic.startsWith(prefix))
        return incoming;
    // The levels after the base: kelda/c1/out/3/set gives c1, out, 3, set.
    const QStringList levels = QString::fromUtf8(topic.mid(prefix.size())).split(QLatin1Char('/'));
    if (levels.size() == 2 && levels[1] == QLatin1String("request")) {
        incoming.kind = Incoming::Kind::Request;
        incoming.card = levels[0];
    } else if (levels.size() == 4 && levels[1] == QLatin1String("out") && levels[3] == QLatin1String("set")) {
        // The line level stays text; the receiver must check that it is a number in range.
        incoming.kind = Incoming::Kind::Set;
        incoming.card = levels[0];
        incoming.line = levels[2];
    }
    // A topic such as kelda//request yields an empty card level; it is refused here rather than
    // sent to a card with no name.
    if (incoming.card.isEmpty())
        incoming.kind = Incoming::Kind::None;
    return incoming;
}

QString checkBase(const QString &base)
{
    if (base.isEmpty())
        return QStringLiteral("empty");
    if (base.startsWith(QLatin1Char('$')))
        return QStringLiteral("topics starting with $ are the broker's own");
    if (base.contains(QLatin1Char('+')) || base.contains(QLatin1Char('#')))
        return QStringLiteral("no wildcards (+, #) in a topic to publish to");
    // MQTT forbids U+0000 in topic names.
    if (base.contains(QChar(0)))
        return QStringLiteral("no NUL characters in a topic");
    if (base.startsWith(QLatin1Char('/')) || base.endsWith(QLatin1Char('/')) || base.contains(QLatin1String("//")))
        return QStringLiteral("no empty levels (a / at either end, or //)");
    // Room for the card's name and the longest level below it.
    if (base.toUtf8().size() > 1024)
        return QStringLiteral("longer than 1024 bytes");
    return QString();
}

QString checkCardName(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("an empty name cannot be a topic level");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('+')) || name.contains(QLatin1Char('#')))
        return QStringLiteral("a topic level cannot hold /, + or #: %1").arg(name);
    if (name.contains(QChar(0)))
        return QStringLiteral("no NUL characters in a topic");
    // UTF-8 bytes are counted, because topic lengths are limited in bytes; the message quotes only
    // the first 32 characters.
    if (name.toUtf8().size() > 256)
        return QStringLiteral("longer than 256 bytes: %1").arg(name.left(32));
    return QString();
}

} // namespace MqttTopics
