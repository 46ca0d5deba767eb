#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// A subscriber on the broker: Debian's mosquitto_sub as a child process,
// printing every message as a JSON line (-F %j), kept in arrival order.
class MqttWatcher
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    // connection: what mosquitto_sub and mosquitto_pub both take to reach
    // the broker (-h, -p, --cafile, -u, -P).
    MqttWatcher(QStringList connection, QStringList filters);
    ~MqttWatcher();

    // Starts and returns once the broker delivers to it: a probe message of
    // its own has come back.
    bool start();
    void stop();

    // Reads what has arrived; every wait below does too.
    void read();
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 30000);

    const QVector<Message> &messages() const { return received; }
    QVector<Message> on(const QString &topic) const;
    // The last payload on topic, or nothing.
    std::optional<QByteArray> last(const QString &topic) const;
    // Waits until a message has come on each of topics.
    bool waitForEach(const QStringList &topics, int timeoutMs = 30000);
    // Waits until the last payload on topic is payload.
    bool waitForLast(const QString &topic, const QByteArray &payload, int timeoutMs = 30000);
    int count(const QString &topic) const { return on(topic).size(); }

private:
    QStringList connection;
    QStringList filters;
    QString probe;
    QProcess process;
    QByteArray buffer;
    QVector<Message> received;
};

// What a gateway under base keeps retained for cards card0 to card<cards-1>
// of groups groups each: its availability, each card's availability and
// every line of every card.
QStringList gatewayStateTopics(const QString &base, int cards, int groups);

// mosquitto_pub: one message, QoS 1, to the broker connection names.
bool mqttPublish(const QStringList &connection, const QString &topic, const QByteArray &payload, bool retain = false);
