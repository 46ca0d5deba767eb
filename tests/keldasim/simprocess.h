#pragma once

// keldasim as a child process: its listen events give the cards' ports,
// control commands go to its standard input, and every line it writes is
// kept, events (JSON objects) apart from command answers.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <QVector>

class SimProcess
{
public:
    SimProcess() { process.setProgram(QStringLiteral(KELDASIM)); }
    ~SimProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(10000);
        }
    }

    // Starts with jsonl events and waits for every card's listen event.
    bool start(QStringList arguments, int cards)
    {
        arguments << QStringLiteral("--log") << QStringLiteral("jsonl") << QStringLiteral("-p")
                  << QStringLiteral("0");
        process.setArguments(arguments);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        return QTest::qWaitFor(
            [&] {
                readLines();
                return ports.size() >= cards && ports.indexOf(0) < 0;
            },
            10000);
    }

    void readLines()
    {
        buffer += process.readAllStandardOutput();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            if (line.startsWith('{')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                events << event;
                if (event.value(QStringLiteral("event")) == QLatin1String("listen")) {
                    const int card = event.value(QStringLiteral("card")).toInt();
                    if (ports.size() <= card)
                        ports.resize(card + 1);
                    ports[card] = quint16(event.value(QStringLiteral("port")).toInt());
                    macs.resize(ports.size());
                    macs[card] = event.value(QStringLiteral("mac")).toString();
                }
            } else {
                answers << QString::fromUtf8(line);
            }
        }
    }

    // Sends one command; returns the lines of its answer, the last being
    // "ok" or "error: ...", or what came before nothing more arrived.
    QStringList command(const QString &line)
    {
        const int from = answers.size();
        process.write(line.toUtf8() + '\n');
        QStringList got;
        (void)QTest::qWaitFor(
            [&] {
                readLines();
                got = answers.mid(from);
                return !got.isEmpty() && (got.last() == QLatin1String("ok") || got.last().startsWith(QLatin1String("error: ")));
            },
            10000);
        return got;
    }

    // Events of one kind (and card, unless -1) seen so far.
    QVector<QJsonObject> eventsOf(const QString &kind, int card = -1)
    {
        readLines();
        QVector<QJsonObject> found;
        for (const QJsonObject &event : events) {
            if (event.value(QStringLiteral("event")).toString() == kind
                && (card < 0 || event.value(QStringLiteral("card")).toInt() == card))
                found << event;
        }
        return found;
    }

    QProcess process;
    QVector<quint16> ports;
    QVector<QString> macs;
    QVector<QJsonObject> events;
    QStringList answers;

private:
    QByteArray buffer;
};
