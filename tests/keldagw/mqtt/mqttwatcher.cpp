/*
 * Runs mosquitto_sub as a subscriber and keeps every message it prints, plus helpers that list a
 * gateway's state topics and publish a single message. start also subscribes to a probe topic of
 * its own and keeps publishing to it until the message comes back, so a true return means the
 * broker delivers to this subscriber. read splits standard output into lines, parses each one as
 * JSON and appends its topic, payload and retain flag to received. Each wait calls read in a loop
 * until its condition holds or the time runs out; on, last and count only look at received.
 */
#include "tests/keldagw/mqtt/mqttwatcher.h"

#include "tests/keldagw/mqtt/mqttbroker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace {

constexpr int HangMs = 30000;

} // namespace

MqttWatcher::MqttWatcher(QStringList connection, QStringList filters)
    : connection(std::move(connection))
    , filters(std::move(filters))
    , probe(QStringLiteral("probe/") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

MqttWatcher::~MqttWatcher()
{
    stop();
}

bool MqttWatcher::start()
{
    QStringList arguments = connection;
    // QoS 1 subscription; -F %j prints each message as one JSON line, which read parses.
    arguments << QStringLiteral("-q") << QStringLiteral("1") << QStringLiteral("-F") << QStringLiteral("%j");
    for (const QString &filter : filters + QStringList{probe})
        arguments << QStringLiteral("-t") << filter;
    process.start(QStringLiteral("mosquitto_sub"), arguments);
    if (!process.waitForStarted(HangMs))
        return false;
    // Subscribed once a message published after the start comes back.
    const QDeadlineTimer deadline(HangMs);
    // A new probe goes out each round, because one published before the subscription took effect
    // is lost; each round waits 500 ms, and the loop gives up once the subscriber exits or HangMs
    // passes.
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (!mqttPublish(connection, probe, "probe"))
            return false;
        if (waitFor([this] { return count(probe) > 0; }, 500))
            return true;
    }
    return false;
}

void MqttWatcher::stop()
{
    endProcess(process);
}

void MqttWatcher::read()
{
    buffer += process.readAllStandardOutput();
    int end;
    // A partial last line stays in buffer until its newline arrives.
    while ((end = buffer.indexOf('\n')) >= 0) {
        const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
        buffer.remove(0, end + 1);
        // Lines that do not parse as a JSON object give an empty object and are skipped.
        if (line.isEmpty())
            continue;
        received.append({line.value(QStringLiteral("topic")).toString(),
                         line.value(QStringLiteral("payload")).toString().toUtf8(),
                         line.value(QStringLiteral("retain")).toInt() != 0});
    }
}

bool MqttWatcher::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        read();
        // done is checked before the deadline, so a condition already met returns true even with a
        // timeout of 0.
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        process.waitForReadyRead(20);
    }
}

QVector<MqttWatcher::Message> MqttWatcher::on(const QString &topic) const
{
    QVector<Message> found;
    for (const Message &m : received) {
        if (m.topic == topic)
            found.append(m);
    }
    return found;
}

std::optional<QByteArray> MqttWatcher::last(const QString &topic) const
{
    // Searches from the newest message backwards, so the latest payload wins.
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
        if (it->topic == topic)
            return it->payload;
    }
    return std::nullopt;
}

bool MqttWatcher::waitForEach(const QStringList &topics, int timeoutMs)
{
    return waitFor([&] {
        for (const QString &topic : topics) {
            // Any message counts, an empty payload too, because only the presence of a payload is
            // tested.
            if (!last(topic))
                return false;
        }
        return true;
    },
                   timeoutMs);
}

bool MqttWatcher::waitForLast(const QString &topic, const QByteArray &payload, int timeoutMs)
{
    // The optional compares unequal to payload while nothing has come on topic.
    return waitFor([&] { return last(topic) == payload; }, timeoutMs);
}

QStringList gatewayStateTopics(const QString &base, int cards, int groups)
{
    // With base kelda, 2 cards and 1 group: 1 + 2 × (1 + 32 × 2) = 131 topics, since each line has
    // an in and an out topic.
    QStringList topics{base + QStringLiteral("/availability")};
    for (int k = 0; k < cards; ++k) {
        topics << QStringLiteral("%1/card%2/availability").arg(base).arg(k);
        for (int line = 0; line < 32 * groups; ++line)
            topics << QStringLiteral("%1/card%2/in/%3").arg(base).arg(k).arg(line)
                   << QStringLiteral("%1/card%2/out/%3").arg(base).arg(k).arg(line);
    }
    return topics;
}

bool mqttPublish(const QStringList &connection, const QString &topic, const QByteArray &payload, bool retain)
{
    QStringList arguments = connection;
    // The payload goes as text through -m; -r asks the broker to retain it.
    arguments << QStringLiteral("-q") << QStringLiteral("1") << QStringLiteral("-t") << topic << QStringLiteral("-m")
              << QString::fromUtf8(payload);
    if (retain)
        arguments << QStringLiteral("-r");
    return runTool(QStringLiteral("mosquitto_pub"), arguments);
}
