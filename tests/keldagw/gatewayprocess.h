#pragma once

// keldagw as a child process with its JSON log: the port its Modbus front
// listens on, every event kept, standard error apart.

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QVector>

#include <functional>

class GatewayProcess
{
public:
    static constexpr int HangMs = 30000;

    GatewayProcess() { process.setProgram(QStringLiteral(KELDAGW)); }
    ~GatewayProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(HangMs);
        }
    }

    // Starts with a JSON log and Modbus on a free loopback port (unless
    // arguments say otherwise) and waits until it is ready.
    bool start(QStringList arguments)
    {
        if (!arguments.contains(QStringLiteral("--modbus")))
            arguments << QStringLiteral("--modbus") << QStringLiteral("127.0.0.1:0");
        arguments << QStringLiteral("--log") << QStringLiteral("jsonl");
        process.setArguments(arguments);
        process.start();
        if (!process.waitForStarted(HangMs))
            return false;
        if (!waitFor([](const QJsonObject &e) { return e.value(QStringLiteral("event")) == QLatin1String("ready"); }))
            return false;
        for (const QJsonObject &e : events) {
            if (e.value(QStringLiteral("event")) == QLatin1String("listen"))
                port = quint16(e.value(QStringLiteral("port")).toInt());
        }
        return port != 0;
    }

    void readLines()
    {
        buffer += process.readAllStandardOutput();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            events << QJsonDocument::fromJson(line).object();
        }
    }

    // Waits for an event that matches, seen from index since on.
    bool waitFor(const std::function<bool(const QJsonObject &)> &match, int since = 0)
    {
        const QDeadlineTimer deadline(HangMs);
        for (;;) {
            readLines();
            for (int i = since; i < events.size(); ++i) {
                if (match(events[i]))
                    return true;
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(20);
        }
    }

    // A card's link event with this state, from index since on.
    bool waitForLink(int card, bool up, int since = 0)
    {
        return waitFor([card, up](const QJsonObject &e) {
            return e.value(QStringLiteral("event")) == QLatin1String("link") && e.value(QStringLiteral("card")).toInt() == card
                   && e.value(QStringLiteral("state")).toString() == (up ? QLatin1String("up") : QLatin1String("down"));
        },
                       since);
    }

    QVector<QJsonObject> eventsOf(const QString &kind)
    {
        readLines();
        QVector<QJsonObject> found;
        for (const QJsonObject &e : events) {
            if (e.value(QStringLiteral("event")).toString() == kind)
                found << e;
        }
        return found;
    }

    QProcess process;
    QVector<QJsonObject> events;
    quint16 port = 0;

private:
    QByteArray buffer;
};
