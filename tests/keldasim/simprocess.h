#pragma once

// keldasim as a child process: its listen events give the cards' ports,
// control commands go to its standard input, and every line it writes is
// kept, events (JSON objects) apart from command answers.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStringList>
#include <QTest>
#include <QVector>

#include <functional>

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
        // Cut off once at the end: a long log would be moved for every line.
        int from = 0;
        int end;
        const auto consumed = qScopeGuard([&] { buffer.remove(0, from); });
        while ((end = buffer.indexOf('\n', from)) >= 0) {
            const QByteArray line = buffer.mid(from, end - from);
            from = end + 1;
            if (isSkipped(line))
                continue;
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

    // Takes the log as fast as it comes until done() holds, running the
    // event loop meanwhile; a flood of lines taken only now and then would
    // fill the simulator's output queue, and it drops lines then.
    bool pumpUntil(const std::function<bool()> &done, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            readLines();
            if (done())
                return true;
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents();
            process.waitForReadyRead(5);
        }
    }

    // Told as an event, or as a line of text where an event belongs.
    bool linesDropped() const
    {
        for (const QString &line : answers) {
            if (line.contains(QLatin1String("log lines dropped")))
                return true;
        }
        for (const QJsonObject &event : events) {
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("dropped"))
                return true;
        }
        return false;
    }

    // Kinds of event passed over unread, for tests that cause floods of them.
    void skip(const QStringList &kinds)
    {
        for (const QString &kind : kinds)
            skipped << "\"event\":\"" + kind.toLatin1() + '"';
    }

    QProcess process;
    QVector<quint16> ports;
    QVector<QString> macs;
    QVector<QJsonObject> events;
    QStringList answers;

private:
    bool isSkipped(const QByteArray &line) const
    {
        for (const QByteArray &pattern : skipped) {
            if (line.contains(pattern))
                return true;
        }
        return false;
    }

    QByteArray buffer;
    QByteArrayList skipped;
};
