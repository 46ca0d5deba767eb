/*
 * Runs the keldasim binary as a child process and checks it from outside. SimProcess starts it and
 * collects log events, ports and MAC addresses, and it also sends control commands. PipedSim works
 * on the raw standard input and output pipes, for tests that need those pipes full or unread.
 * runToEnd runs the binary to its exit for option and configuration errors. Hosts are QTcpSocket
 * clients or raw descriptors from connectTo, whose replies are cut into ReplyWireSize pieces with
 * status 0xFF heartbeats skipped. Network tests match log events (connect, request, reply,
 * disconnect, refuse) by name and peer, and several also check the order in which those events
 * appear.
 */
#include "tests/support/hostframes.h"
#include "tests/keldasim/loopbackhost.h"
#include "tests/keldasim/pipedsim.h"
#include "tests/keldasim/simprocess.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

// keldasim as a script or a CI job runs it: a child process on loopback with
// any free ports, driven by its standard input, watched through its events.

using hostframes::Reply;

namespace {

// The replies a client has received so far, heartbeats left out.
QVector<Reply> readReplies(QTcpSocket &socket, QByteArray &buffer)
{
    // Unfinished replies stay in buffer for the next call, so one buffer must be kept per socket
    // and passed every time.
    buffer += socket.readAll();
    QVector<Reply> replies;
    while (buffer.size() >= int(ReplyWireSize)) {
        const Reply reply(reinterpret_cast<const std::uint8_t *>(buffer.constData()), ReplyWireSize);
        buffer.remove(0, int(ReplyWireSize));
        if (reply.status() != 0xFF)
            replies << reply;
    }
    return replies;
}

QByteArray bytes(const hostframes::Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
}

QString writeFile(QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("cards.ini"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
}

// Reads until the simulator closes the connection; false if it stays open.
bool readsToTheEnd(int fd)
{
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // Each wait is at most 10 s; a poll timeout or error counts as the simulator keeping the
        // connection open, so the answer is false.
        if (::poll(&ready, 1, 10000) <= 0)
            return false;
        // Data still arriving is read and thrown away; only the end of the stream matters.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // recv returning 0 is an orderly close and ECONNRESET a reset; both count as closed, while
        // any other error does not.
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
}

QVector<QJsonObject> disconnectsOf(SimProcess &sim, const QString &peer)
{
    QVector<QJsonObject> found;
    for (const QJsonObject &event : sim.eventsOf(QStringLiteral("disconnect"))) {
        if (event.value(QStringLiteral("peer")).toString() == peer)
            found << event;
    }
    return found;
}

// One card without a log, taking commands; true once a first one is
// answered (standard input is being watched by then).
bool startAnswering(PipedSim &sim)
{
    // One card on -p 0; the && chain stops at the first step that fails: the listen line, writing
    // status, its card line, then its ok.
    return sim.start({QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("--log"), QStringLiteral("none"),
                      QStringLiteral("--control")})
           && sim.readLine().contains(" listen ") && sim.write("status\n") && sim.readLine().startsWith("card 0 ")
           && sim.readLine() == "ok";
}

struct Finished
{
    // Stays -1 when the run timed out or did not exit normally; out and err stay empty on a
    // timeout.
    int exitCode = -1;
    QString out;
    QString err;
};

Finished runToEnd(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(KELDASIM), arguments);
    Finished result;
    // A run longer than 30 s is killed and returned as a default Finished, so a hang fails the
    // exit code check instead of blocking the test.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

class TestKeldaSim : public QObject
{
    Q_OBJECT

private slots:
    void controlCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answer"); // the last line
        QTest::addColumn<QString>("status"); // part of "status 1" afterwards
        QTest::addRow("input on") << "input 1 3 1"
                                  << "ok"
                                  << "inputs 0x00000008";
        QTest::addRow("input off again") << "input 1 0 0"
                                         << "ok"
                                         << "inputs 0x00000000";
        // The word comes back in lowercase hex, padded to eight digits.
        QTest::addRow("inputs hex") << "inputs 1 0x8000000F"
                                    << "ok"
                                    << "inputs 0x8000000f";
        QTest::addRow("inputs decimal") << "inputs 1 256"
                                        << "ok"
                                        << "inputs 0x00000100";
        QTest::addRow("toggle started") << "toggle 1 5 50"
                                        << "ok"
                                        << "clients 0";
        // With -n 2 the cards are 0 and 1, so card 2 is refused and card 1's word stays at zero.
        QTest::addRow("no such card") << "input 2 3 1"
                                      << "error: no card 2 (cards 0 to 1)"
                                      << "inputs 0x00000000";
        // An empty status string is contained in any line, so the rows from here on only check
        // that status 1 still answers in its usual form.
        QTest::addRow("no such line") << "input 1 32 1"
                                      << "error: no input line 32 (lines 0 to 31)"
                                      << "";
        QTest::addRow("bad level") << "input 1 3 2"
                                   << "error: level must be 0 or 1, not 2"
                                   << "";
        QTest::addRow("word too wide") << "inputs 1 0x100000000"
                                       << "error: not a 32-bit word: 0x100000000"
                                       << "";
        QTest::addRow("bad count") << "toggle 1 3 10 0"
                                   << "error: count must be 1 or more, not 0"
                                   << "";
        QTest::addRow("missing value") << "inputs 1"
                                       << "error: usage: inputs CARD WORD"
                                       << "";
        QTest::addRow("unknown") << "blink 1"
                                 << "error: unknown command blink (input, inputs, toggle, status, quit)"
                                 << "";
        QTest::addRow("toggle usage says what it does")
            << "toggle 1 5"
            << "error: usage: toggle CARD LINE PERIOD_MS [COUNT] (a square wave on an input line: PERIOD_MS is the "
               "whole period (the line flips every PERIOD_MS/2), COUNT the number of periods (endless without); "
               "PERIOD_MS 0 stops the wave and leaves the line as it is)"
            << "";
        // A 1000-digit line number is echoed as its first 32 characters followed by "...".
        QTest::addRow("long word cut short") << "input 1 " + QString(1000, QLatin1Char('7')) + " 1"
                                             << "error: no input line " + QString(32, QLatin1Char('7'))
                                                    + "... (lines 0 to 31)"
                                             << "";
    }

    void controlCommands()
    {
        QFETCH(QString, command);
        QFETCH(QString, answer);
        QFETCH(QString, status);
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("--control")}, 2));
        // Before a failing input or inputs command, card 1's word is set to 0, so the status check
        // can show that the failure left it there.
        if (command.startsWith(QLatin1String("input")) && answer.startsWith(QLatin1String("error")))
            QCOMPARE(sim.command(QStringLiteral("inputs 1 0")).value(0), QStringLiteral("ok"));
        const QStringList got = sim.command(command);
        QCOMPARE(got.value(got.size() - 1), answer);
        // Each command, whether it succeeds or fails, answers with exactly one line.
        QCOMPARE(got.size(), 1);
        const QStringList state = sim.command(QStringLiteral("status 1"));
        QCOMPARE(state.size(), 2);
        // status 1 answers with card 1's line, which starts with the port that card listens on,
        // and then ok.
        QVERIFY2(state.at(0).startsWith(QStringLiteral("card 1 port %1 ").arg(sim.ports.at(1))), qPrintable(state.at(0)));
        QVERIFY2(state.at(0).contains(status), qPrintable(state.at(0)));
        QCOMPARE(state.at(1), QStringLiteral("ok"));
        // Every card, then one "ok".
        QCOMPARE(sim.command(QStringLiteral("status")).size(), 3);
        // quit answers ok, and the process must then end with exit code 0.
        QCOMPARE(sim.command(QStringLiteral("quit")), QStringList{QStringLiteral("ok")});
        QVERIFY(sim.process.waitForFinished(10000));
        QCOMPARE(sim.process.exitCode(), 0);
    }

    // The host sees what the control commands do, and the log says it.
    void inputChangeReachesTheClient()
    {
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("3"), QStringLiteral("--control")}, 3));
        QTcpSocket client;
        // Card 2 is the third card, and only its port gets a host.
        client.connectToHost(QHostAddress::LocalHost, sim.ports.at(2));
        QVERIFY(client.waitForConnected(10000));
        // The input is changed only after card 2 has logged the connect, so the host is already
        // known to the card when the change happens.
        QTRY_COMPARE_WITH_TIMEOUT(sim.eventsOf(QStringLiteral("connect"), 2).size(), 1, 10000);
        QCOMPARE(sim.command(QStringLiteral("input 2 7 1")).value(0), QStringLiteral("ok"));
        QByteArray buffer;
        QVector<Reply> replies;
        // The host has sent no request, so the reply is the card's own report of the change;
        // readReplies is polled until a reply other than a heartbeat arrives.
        QTRY_VERIFY_WITH_TIMEOUT((replies += readReplies(client, buffer), !replies.isEmpty()), 10000);
        QCOMPARE(replies.first().inputs(), 1u << 7);
        QCOMPARE(replies.first().framenum(), std::uint8_t(1));
        const auto inputs = sim.eventsOf(QStringLiteral("input"), 2);
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.first().value(QStringLiteral("line")).toInt(), 7);
        // The reply event may be logged after the input event, so it is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(!sim.eventsOf(QStringLiteral("reply"), 2).isEmpty(), 10000);
        const QJsonObject reply = sim.eventsOf(QStringLiteral("reply"), 2).last();
        QCOMPARE(reply.value(QStringLiteral("inputs")).toInt(), 128);
        QCOMPARE(reply.value(QStringLiteral("frame")).toInt(), 1);
        // Other cards saw none of it.
        QVERIFY(sim.eventsOf(QStringLiteral("input"), 0).isEmpty());
    }

    // A wave's first flip comes at once; period 0 stops it and leaves the
    // line where the wave left it.
    void toggleZeroLeavesTheLine()
    {
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("--control")}, 1));
        // A period of 3600000 ms puts the second flip half an hour away, so only the first,
        // immediate flip happens during the test.
        QCOMPARE(sim.command(QStringLiteral("toggle 0 5 3600000")).value(0), QStringLiteral("ok"));
        QCOMPARE(sim.command(QStringLiteral("toggle 0 5 0")).value(0), QStringLiteral("ok"));
        const QStringList state = sim.command(QStringLiteral("status 0"));
        QVERIFY2(state.value(0).contains(QLatin1String("inputs 0x00000020")), qPrintable(state.value(0)));
    }

    void jsonlEvents_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("field"); // a decoded field of the request event
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("outputLine"); // -1: no output event
        QTest::addColumn<int>("replyStatus");
        // Each row holds a wire request built by hostframes, the name its request event must
        // carry, one decoded field with its value, the output line expected at level 1 and the
        // status of its reply.
        QTest::addRow("set output") << bytes(hostframes::bitRequest(0x01, 5, 0, 0x21)) << "set_output"
                                    << "bit"
                                    << 5.0 << 5 << 0x01;
        QTest::addRow("write word") << bytes(hostframes::wordRequest(0x00010002, 0, 0x22)) << "write_outputs"
                                    << "word" << double(0x00010002) << 1 << 0x01;
        QTest::addRow("pulse setup") << bytes(hostframes::pulseRequest(0x12, 3, 10, 20, 5, 0x23)) << "pulse_setup"
                                     << "count" << 3.0 << -1 << 0x11;
        QTest::addRow("all ones") << bytes(hostframes::request(0x0A, 0x24)) << "all_ones"
                                  << "group" << 0.0 << -1
                                  << 0x09;
    }

    void jsonlEvents()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, name);
        QFETCH(QString, field);
        QFETCH(double, value);
        QFETCH(int, outputLine);
        QFETCH(int, replyStatus);
        SimProcess sim;
        QVERIFY(sim.start({}, 1));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, sim.ports.at(0));
        QVERIFY(client.waitForConnected(10000));
        QTRY_COMPARE_WITH_TIMEOUT(sim.eventsOf(QStringLiteral("connect")).size(), 1, 10000);
        // The request is sent in wire form, as hosts send it; the event reports it decoded.
        client.write(request);
        QTRY_VERIFY_WITH_TIMEOUT(!sim.eventsOf(QStringLiteral("request")).isEmpty(), 10000);
        const QJsonObject asked = sim.eventsOf(QStringLiteral("request")).first();
        QCOMPARE(asked.value(QStringLiteral("name")).toString(), name);
        // The test unscrambles its own copy, and the event's command and nonce must equal bytes 4
        // and 5 of that clear frame.
        std::uint8_t clear[FrameSize];
        std::memcpy(clear, request.constData(), FrameSize);
        UnscrambleRequest(clear);
        QCOMPARE(asked.value(QStringLiteral("command")).toInt(), int(clear[4]));
        QCOMPARE(asked.value(QStringLiteral("nonce")).toInt(), int(clear[5]));
        QCOMPARE(asked.value(field).toDouble(), value);
        QVERIFY(asked.value(QStringLiteral("t")).toDouble() > 0);
        // The lambda runs on each retry and scans every reply event for the expected status.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &e : sim.eventsOf(QStringLiteral("reply")))
                    if (e.value(QStringLiteral("status")).toInt() == replyStatus)
                        return true;
                return false;
            }(),
            10000);
        // In order: the request, what it switched, its reply.
        int requestAt = -1, outputAt = -1, replyAt = -1;
        // Only the first match of each kind is kept; output events count only for the expected
        // line, and replies only for the expected status.
        for (int i = 0; i < sim.events.size(); ++i) {
            const QJsonObject &e = sim.events.at(i);
            const QString kind = e.value(QStringLiteral("event")).toString();
            if (kind == QLatin1String("request") && requestAt < 0)
                requestAt = i;
            if (kind == QLatin1String("output") && outputAt < 0 && e.value(QStringLiteral("line")).toInt() == outputLine)
                outputAt = i;
            if (kind == QLatin1String("reply") && replyAt < 0 && e.value(QStringLiteral("status")).toInt() == replyStatus)
                replyAt = i;
        }
        QVERIFY(requestAt >= 0 && replyAt > requestAt);
        if (outputLine >= 0) {
            // The output event must fall between the request and its reply, and must report level
            // 1.
            QVERIFY(outputAt > requestAt && outputAt < replyAt);
            QCOMPARE(sim.events.at(outputAt).value(QStringLiteral("level")).toInt(), 1);
        } else {
            QCOMPARE(outputAt, -1);
        }
        // The event's frame number is the one the client got.
        QByteArray buffer;
        QVector<Reply> replies;
        // Heartbeats are skipped, so the first reply kept is the answer to this request, whose
        // status and frame number must match the log.
        QTRY_VERIFY_WITH_TIMEOUT((replies += readReplies(client, buffer), !replies.isEmpty()), 10000);
        QCOMPARE(int(replies.first().status()), replyStatus);
        QCOMPARE(sim.events.at(replyAt).value(QStringLiteral("frame")).toInt(), int(replies.first().framenum()));
    }

    // A host that sends a long burst of requests but takes the replies more
    // slowly than the card makes them is held back, not dropped: every
    // request is answered, in order.
    void slowReaderIsThrottled_data()
    {
        QTest::addColumn<int>("requestBytes");
        QTest::addColumn<int>("receiveBuffer"); // 0: the system's own
        QTest::addColumn<int>("bytesPerMs");    // the host reads this much, then sleeps 1 ms
        // The kernel holds a few MiB for the host beside the card's queue:
        // the first burst outlasts that at a pace slower than the card's.
        QTest::addRow("8 MiB, 1 KiB per ms") << (8 << 20) << 4096 << 1024;
        QTest::addRow("4 MiB, 64 KiB per ms") << (4 << 20) << 0 << (64 << 10);
    }

    void slowReaderIsThrottled()
    {
        QFETCH(int, requestBytes);
        QFETCH(int, receiveBuffer);
        QFETCH(int, bytesPerMs);
        // One request per FrameSize bytes; nonces count from 0 and wrap at 256.
        const int frames = requestBytes / int(FrameSize);
        SimProcess sim;
        sim.skip({QStringLiteral("request"), QStringLiteral("reply")});
        QVERIFY(sim.start({}, 1));
        const int fd = connectTo(sim.ports.at(0), receiveBuffer);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // peerName gives the name the log will use for this host, so its disconnect can be found
        // later.
        const QString peer = peerName(fd);

        std::atomic<bool> done{false};
        // The sender writes all frames as fast as the socket accepts them, up to 4096 frames per
        // chunk; send waits whenever the socket's buffers are full.
        std::thread sender([&] {
            std::vector<std::uint8_t> chunk;
            for (int sent = 0; sent < frames;) {
                chunk.clear();
                for (int i = 0; i < 4096 && sent + i < frames; ++i) {
                    // The nonce is the frame's index cut to 8 bits, which the reader checks
                    // against its count of answers.
                    const hostframes::Frame frame = hostframes::request(0x07, std::uint8_t(sent + i));
                    chunk.insert(chunk.end(), frame.begin(), frame.end());
                }
                for (std::size_t at = 0; at < chunk.size();) {
                    // MSG_NOSIGNAL turns a closed connection into an error return instead of a
                    // SIGPIPE that would end the test process.
                    const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        return; // dropped: the reader finds out
                    at += std::size_t(n);
                }
                sent += int(chunk.size() / FrameSize);
            }
        });
        int answered = 0;
        QString wrong;
        std::thread reader([&] {
            QByteArray buffer;
            char chunk[4096];
            int sinceSleep = 0;
            // The reader stops once every request is answered, on a wrong reply, after 30 s
            // without data, or when the connection ends; the main thread reads answered and wrong
            // only after join.
            while (answered < frames && wrong.isEmpty()) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 30000) <= 0)
                    break;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buffer.append(chunk, int(n));
                int at = 0;
                // Only whole replies are parsed; the tail is removed from the front afterwards and
                // completed by the next recv.
                for (; at + int(ReplyWireSize) <= buffer.size() && wrong.isEmpty(); at += int(ReplyWireSize)) {
                    const Reply reply(reinterpret_cast<const std::uint8_t *>(buffer.constData()) + at, ReplyWireSize);
                    if (reply.status() == 0xFF)
                        continue;
                    // The reply's nonce comes back offset by its frame number, so that is
                    // subtracted modulo 256; e.g. request 300 has nonce 44, and in frame 10 it
                    // arrives as 54.
                    const auto nonce = std::uint8_t(reply.nonce() - reply.framenum());
                    // Replies must come in request order with status 0x01; the first mismatch is
                    // kept as the failure message.
                    if (reply.status() != 0x01 || nonce != std::uint8_t(answered))
                        wrong = QStringLiteral("reply %1: status %2, nonce %3").arg(answered).arg(reply.status()).arg(nonce);
                    else
                        ++answered;
                }
                buffer.remove(0, at);
                // The reader sleeps 1 ms for every bytesPerMs bytes received and carries the
                // remainder; with 1024 and 1500 bytes it sleeps 1 ms and keeps 476.
                sinceSleep += int(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(sinceSleep / bytesPerMs));
                sinceSleep %= bytesPerMs;
            }
            done = true;
        });
        // The main thread waits in sim.pumpUntil, for up to 300 s, for the reader's done flag.
        QVERIFY(sim.pumpUntil([&] { return done.load(); }, 300000));
        reader.join();
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown before this join ends any send still waiting, so the sender returns even if
        // the card has stopped reading.
        sender.join();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(answered, frames);
        // The first the log says of the host leaving is that it closed.
        QVERIFY(sim.pumpUntil([&] { return !disconnectsOf(sim, peer).isEmpty(); }, 30000));
        // No dropped log lines, so the disconnect count below comes from a complete log.
        QVERIFY(!sim.linesDropped());
        QCOMPARE(disconnectsOf(sim, peer).size(), 1);
        // The reason is closed and not "not reading": a slow host is held back, never dropped.
        QCOMPARE(disconnectsOf(sim, peer).first().value(QStringLiteral("reason")).toString(), QStringLiteral("closed"));
    }

    // Holding a host back does not shield one that never reads: the reports
    // another host's changes cause still fill its queue, and it is dropped,
    // while the other host is served on.
    void hostThatNeverReadsIsDropped()
    {
        SimProcess sim;
        sim.skip({QStringLiteral("request"), QStringLiteral("reply"), QStringLiteral("output")});
        QVERIFY(sim.start({}, 1));
        // A 4 KiB receive buffer on a host that never calls recv fills quickly with the reports
        // sent to it.
        const int idle = connectTo(sim.ports.at(0), 4096);
        QVERIFY(idle >= 0);
        const auto closeIdle = qScopeGuard([idle] { ::close(idle); });
        const QString idlePeer = peerName(idle);
        QTcpSocket busy;
        busy.connectToHost(QHostAddress::LocalHost, sim.ports.at(0));
        QVERIFY(busy.waitForConnected(10000));
        QTRY_COMPARE_WITH_TIMEOUT(sim.eventsOf(QStringLiteral("connect")).size(), 2, 10000);
        // The busy host's peer name as the log writes it, built from its local port.
        const QString busyPeer = QStringLiteral("127.0.0.1:%1").arg(busy.localPort());

        // Requests of its own too, as many as the connection takes without waiting.
        for (int i = 0; i < 16384; ++i) {
            const hostframes::Frame frame = hostframes::request(0x07, std::uint8_t(i));
            // MSG_DONTWAIT makes the first send that would have to wait fail or come back short,
            // and that ends the loop.
            if (::send(idle, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(frame.size()))
                break;
        }

        // The words written only grow, so the greatest word reported tells how
        // far the card has got; replies to the other host's requests report
        // older words.
        QByteArray buffer;
        std::uint32_t reported = 0;
        // Reads everything the busy host has received and keeps the greatest outputs word seen;
        // like buffer, reported lasts across calls.
        auto reportedWord = [&] {
            for (const Reply &reply : readReplies(busy, buffer))
                reported = std::max(reported, reply.outputs());
            return reported;
        };
        // A batch of output words at a time, each batch reported before the next.
        std::uint32_t word = 0;
        int rounds = 0;
        // Each round writes 4096 more words and waits until the last of them is reported, so every
        // round sends the idle host more reports; the test fails after 1000 rounds.
        while (disconnectsOf(sim, idlePeer).isEmpty()) {
            QVERIFY2(++rounds <= 1000, "the host that never reads was not dropped");
            QByteArray batch;
            for (int i = 0; i < 4096; ++i) {
                ++word;
                // The word and the nonce rise together, the nonce being the word's low byte.
                batch += bytes(hostframes::wordRequest(word, 0, std::uint8_t(word)));
            }
            busy.write(batch);
            // Because the words only grow, a reported word reaching word means every request of
            // the round has been handled.
            QVERIFY(sim.pumpUntil([&] { return reportedWord() >= word; }, 30000));
        }
        QVERIFY(!sim.linesDropped());
        const auto dropped = disconnectsOf(sim, idlePeer);
        QCOMPARE(dropped.size(), 1);
        // The reason "not reading" is what tells this drop apart from a host closing the
        // connection.
        QCOMPARE(dropped.first().value(QStringLiteral("reason")).toString(), QStringLiteral("not reading"));
        // The simulator has closed the idle host's connection; readsToTheEnd drains what is left
        // and sees the end.
        QVERIFY(readsToTheEnd(idle));

        // The other host is still served.
        busy.write(bytes(hostframes::wordRequest(0x80C0FFEE, 0, 0x5A)));
        // 0x80C0FFEE is above any word from the loop (at most 4096 × 1000 = 4096000), so it
        // becomes the greatest only once this request is answered.
        QTRY_COMPARE_WITH_TIMEOUT(reportedWord(), 0x80C0FFEEu, 30000);
        QCOMPARE(busy.state(), QAbstractSocket::ConnectedState);
        QVERIFY(disconnectsOf(sim, busyPeer).isEmpty());
    }

    // Out of descriptors, a host that cannot be taken on is closed at once
    // instead of waiting unanswered (while the listening socket, never
    // emptied, would keep the loop awake); once a host leaves, the next one
    // is served.
    void outOfDescriptorsRefusesHosts()
    {
        // 48 hosts against a limit of 32 descriptors, so some are taken on and the rest refused.
        constexpr int Hosts = 48;
        SimProcess sim;
        // The shell lowers the descriptor limit and then replaces itself with keldasim; in the -c
        // script, $0 is the KELDASIM path and $@ holds whatever arguments come after it.
        sim.process.setProgram(QStringLiteral("/bin/sh"));
        QVERIFY(sim.start({QStringLiteral("-c"), QStringLiteral("ulimit -n 32 && exec \"$0\" \"$@\""),
                           QStringLiteral(KELDASIM)},
                          1));
        std::vector<int> hosts;
        // Descriptors still open are closed at scope exit, also when a failed check returns early.
        const auto closeHosts = qScopeGuard([&hosts] {
            for (int fd : hosts)
                ::close(fd);
        });
        for (int i = 0; i < Hosts; ++i) {
            hosts.push_back(connectTo(sim.ports.at(0)));
            QVERIFY(hosts.back() >= 0);
        }
        // The test waits until connect and refuse events together number 48, one per host.
        QVERIFY(sim.pumpUntil(
            [&] {
                return sim.eventsOf(QStringLiteral("connect")).size() + sim.eventsOf(QStringLiteral("refuse")).size()
                       == Hosts;
            },
            30000));
        QStringList taken;
        for (const QJsonObject &event : sim.eventsOf(QStringLiteral("connect")))
            taken << event.value(QStringLiteral("peer")).toString();
        const auto refused = sim.eventsOf(QStringLiteral("refuse"));
        QVERIFY(!taken.isEmpty());
        QVERIFY(!refused.isEmpty());
        QCOMPARE(refused.first().value(QStringLiteral("reason")).toString(), QStringLiteral("out of descriptors"));
        // A host missing from taken is a refused one, and readsToTheEnd must see the simulator
        // close it; each such host is then closed here and marked -1 for the erase below.
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (taken.contains(peerName(hosts[i])))
                continue;
            QVERIFY2(readsToTheEnd(hosts[i]), qPrintable(peerName(hosts[i])));
            ::close(hosts[i]);
            hosts[i] = -1;
        }
        hosts.erase(std::remove(hosts.begin(), hosts.end(), -1), hosts.end());

        // A host taken on is answered.
        const int kept = hosts.front();
        const hostframes::Frame ask = hostframes::request(0x07, 0x31);
        QCOMPARE(::send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
        QVERIFY(sim.pumpUntil([&] { return !sim.eventsOf(QStringLiteral("request")).isEmpty(); }, 30000));

        // One leaves; a newcomer is taken on in its place.
        ::close(hosts.back());
        hosts.pop_back();
        const int before = sim.eventsOf(QStringLiteral("connect")).size();
        // The newcomer connects only after the disconnect is logged, once a descriptor has been
        // freed, so it can be taken on.
        QVERIFY(sim.pumpUntil([&] { return sim.eventsOf(QStringLiteral("disconnect")).size() == 1; }, 30000));
        hosts.push_back(connectTo(sim.ports.at(0)));
        QVERIFY(hosts.back() >= 0);
        QVERIFY(sim.pumpUntil([&] { return sim.eventsOf(QStringLiteral("connect")).size() == before + 1; }, 30000));
        QCOMPARE(sim.eventsOf(QStringLiteral("connect")).last().value(QStringLiteral("peer")).toString(),
                 peerName(hosts.back()));
    }

    // A log nobody takes fills the output queue and lines are dropped, but
    // never the answers to commands, and they come in the commands' order.
    void answersOutliveAFloodedLog()
    {
        constexpr int Rounds = 100;
        constexpr int PerRound = 3000;
        PipedSim sim;
        QVERIFY(sim.start({QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("--log"), QStringLiteral("jsonl"),
                           QStringLiteral("--control")}));
        // With jsonl, the first line is the listen event, which carries the port chosen for -p 0.
        const QJsonObject listen = QJsonDocument::fromJson(sim.readLine()).object();
        QCOMPARE(listen.value(QStringLiteral("event")).toString(), QStringLiteral("listen"));
        const int fd = connectTo(quint16(listen.value(QStringLiteral("port")).toInt()));
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });

        // Each round's requests are answered before the next round, and a
        // command (one with an answer of its own) goes in between.
        std::vector<std::uint8_t> batch;
        for (int i = 0; i < PerRound; ++i) {
            const hostframes::Frame frame = hostframes::request(0x07, std::uint8_t(i));
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        QByteArray replies;
        for (int round = 0; round < Rounds; ++round) {
            QVERIFY(sim.write("input 0 " + QByteArray::number(32 + round) + " 1\n"));
            QCOMPARE(::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL), ssize_t(batch.size()));
            int answered = 0;
            // All 3000 answers are read before the next round; a partial reply left in replies is
            // completed by the next recv.
            while (answered < PerRound) {
                char chunk[1 << 16];
                pollfd ready{fd, POLLIN, 0};
                QVERIFY(::poll(&ready, 1, 30000) > 0);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                QVERIFY(n > 0);
                replies.append(chunk, int(n));
                int at = 0;
                for (; at + int(ReplyWireSize) <= replies.size(); at += int(ReplyWireSize)) {
                    const Reply reply(reinterpret_cast<const std::uint8_t *>(replies.constData()) + at, ReplyWireSize);
                    answered += reply.status() == 0xFF ? 0 : 1;
                }
                replies.remove(0, at);
            }
        }
        QVERIFY(sim.write("quit\n"));
        QByteArrayList answers;
        double dropped = 0;
        for (const QByteArray &line : sim.readToTheEnd()) {
            // Lines that do not start with { are answers to commands; the rest are JSON events.
            if (!line.startsWith('{')) {
                answers << line;
                continue;
            }
            // The count of lines dropped is an event like any other.
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            // A flood may be reported in several dropped events, so their lines counts are added
            // up.
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("dropped")) {
                QVERIFY(event.value(QStringLiteral("t")).toDouble() > 0);
                dropped += event.value(QStringLiteral("lines")).toDouble();
            }
        }
        QCOMPARE(sim.wait(), 0);
        // Otherwise the log was never flooded.
        QVERIFY(dropped > 0);
        // 100 error answers, one per round and in round order, then ok for quit.
        QCOMPARE(answers.size(), Rounds + 1);
        for (int round = 0; round < Rounds; ++round)
            QCOMPARE(answers.at(round), "error: no input line " + QByteArray::number(32 + round) + " (lines 0 to 31)");
        QCOMPARE(answers.last(), QByteArray("ok"));
    }

    void portInUse()
    {
        QTcpServer taken;
        // The test holds a free port itself, so card 3 cannot listen on it.
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        QTemporaryDir dir;
        const QString config = writeFile(dir, "[card3]\nport=" + QByteArray::number(taken.serverPort()) + "\n");
        // Card 3's port comes from the file and the other cards' ports from -p 0.
        const Finished run =
            runToEnd({QStringLiteral("-n"), QStringLiteral("5"), QStringLiteral("-p"), QStringLiteral("0"),
                      QStringLiteral("-c"), config});
        // A failure while starting up exits with 1, where bad options and bad configuration exit
        // with 2.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("keldasim: card 3: cannot listen on 127.0.0.1:%1: Address already in use")
                                        .arg(taken.serverPort()));
        // Nothing was served: no card was announced.
        QCOMPARE(run.out, QString());
    }

    void signalEndsCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addRow("SIGTERM") << int(SIGTERM);
        QTest::addRow("SIGINT") << int(SIGINT);
    }

    void signalEndsCleanly()
    {
        QFETCH(int, signal);
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("4")}, 4));
        QTcpSocket client;
        // A host on card 3 gives the shutdown a connection to close.
        client.connectToHost(QHostAddress::LocalHost, sim.ports.at(3));
        QVERIFY(client.waitForConnected(10000));
        QTRY_COMPARE_WITH_TIMEOUT(sim.eventsOf(QStringLiteral("connect")).size(), 1, 10000);
        ::kill(pid_t(sim.process.processId()), signal);
        QVERIFY(sim.process.waitForFinished(10000));
        // The signal is handled: the process exits normally with code 0 instead of being ended by
        // the signal.
        QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.process.exitCode(), 0);
        // The client was closed, not left hanging.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
        const auto gone = sim.eventsOf(QStringLiteral("disconnect"));
        QCOMPARE(gone.size(), 1);
        // The reason is shutdown, unlike closed or "not reading" in the tests above.
        QCOMPARE(gone.first().value(QStringLiteral("reason")).toString(), QStringLiteral("shutdown"));
    }

    // Standard input's open file is shared with whoever started keldasim
    // (a shell, a script): it is left blocking again, however keldasim ends.
    void controlLeavesStandardInputBlocking_data()
    {
        QTest::addColumn<int>("signal"); // 0: the quit command
        QTest::addRow("quit") << 0;
        QTest::addRow("SIGTERM") << int(SIGTERM);
        QTest::addRow("SIGINT") << int(SIGINT);
    }

    void controlLeavesStandardInputBlocking()
    {
        QFETCH(int, signal);
        PipedSim sim;
        QVERIFY(startAnswering(sim));
        // childIn shares the open file behind the child's standard input, so its flags show
        // keldasim's O_NONBLOCK while it runs.
        QVERIFY(::fcntl(sim.childIn, F_GETFL) & O_NONBLOCK);
        if (signal == 0)
            QVERIFY(sim.write("quit\n"));
        else
            QCOMPARE(::kill(sim.pid, signal), 0);
        QCOMPARE(sim.wait(), 0);
        // After exit the flag must be off again, whether keldasim quit or was signalled.
        QCOMPARE(::fcntl(sim.childIn, F_GETFL) & O_NONBLOCK, 0);
    }

    // Nobody reads the log, so the output pipe is full and the writing
    // thread waits on it: a signal still ends keldasim, which gives up the
    // rest of its output after a short while.
    void signalEndsWithOutputUnread_data() { signalEndsCleanly_data(); }

    void signalEndsWithOutputUnread()
    {
        QFETCH(int, signal);
        PipedSim sim;
        QVERIFY(sim.start({QStringLiteral("-p"), QStringLiteral("0")}));
        const QByteArray listen = sim.readLine();
        // The text listen line carries port=N; the six characters of " port=" are skipped to reach
        // N.
        const int at = listen.indexOf(" port=");
        QVERIFY2(at > 0, listen.constData());
        const int fd = connectTo(quint16(listen.mid(at + 6).split(' ').value(0).toInt()));
        QVERIFY(fd >= 0);
        // The host takes its replies as they come, until keldasim goes.
        std::thread host([fd] { (void)readsToTheEnd(fd); });
        // The host thread keeps reading replies, so only the log output is left unread; at scope
        // exit, shutdown wakes that thread so join returns, and only then is the descriptor
        // closed.
        const auto closeFd = qScopeGuard([&host, fd] {
            ::shutdown(fd, SHUT_RDWR);
            host.join();
            ::close(fd);
        });
        // Requests until their log lines fill the pipe (its last pages may
        // be partly used), then as many again: keldasim has lines to write
        // that do not fit.
        QByteArray batch;
        for (int i = 0; i < 256; ++i)
            batch += bytes(hostframes::request(0x07, std::uint8_t(i)));
        const int nearlyFull = sim.outputCapacity() - 16 * 1024;
        int rounds = 0;
        // Up to 3000 batches of 256 requests, 10 ms apart, until the unread output is within 16
        // KiB of outputCapacity; rounds counts how many batches that took.
        for (; rounds < 3000 && sim.outputWaiting() < nearlyFull; ++rounds) {
            QCOMPARE(::send(fd, batch.constData(), std::size_t(batch.size()), MSG_NOSIGNAL), ssize_t(batch.size()));
            ::usleep(10000);
        }
        QVERIFY(sim.outputWaiting() >= nearlyFull);
        // The same number of batches again without pause, so more log lines wait than the pipe can
        // take.
        for (int more = 0; more < rounds; ++more)
            QCOMPARE(::send(fd, batch.constData(), std::size_t(batch.size()), MSG_NOSIGNAL), ssize_t(batch.size()));
        QCOMPARE(::kill(sim.pid, signal), 0);
        // wait returning 0 means keldasim exited with code 0 although some of its output was never
        // written.
        QCOMPARE(sim.wait(), 0);
    }

    // A control line is at most 4 KiB: a longer one is refused with a short
    // answer and not kept, and the next line is read as usual.
    void longControlLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("answer");
        const QByteArray tooLong = "error: line longer than 4096 bytes";
        // Exactly 4096 bytes is still a line: it is read as an unknown command and shown by its
        // first 32 characters.
        QTest::addRow("4 KiB") << QByteArray(4096, 'x')
                               << "error: unknown command " + QByteArray(32, 'x')
                                      + "... (input, inputs, toggle, status, quit)";
        QTest::addRow("one byte more") << QByteArray(4097, 'x') << tooLong;
        // Length is checked before the command, so a valid status padded past the limit is refused
        // all the same.
        QTest::addRow("a valid command, too long") << "status" + QByteArray(5000, ' ') + "0" << tooLong;
        // 64 << 20 bytes, 64 MiB, far beyond the limit, so that keeping the line would show in
        // peakKiB.
        QTest::addRow("64 MiB") << QByteArray(64 << 20, 'y') << tooLong;
    }

    void longControlLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, answer);
        PipedSim sim;
        QVERIFY(startAnswering(sim));
        // peakKiB is compared before and after, and the line must not raise it by 16 MiB (16 *
        // 1024 KiB).
        const qint64 peakBefore = sim.peakKiB();
        QVERIFY(peakBefore > 0);
        // Written from a thread of its own: a long line fills the pipe
        // while keldasim answers.
        std::thread writer([&] { sim.write(line + "\nstatus\n"); });
        // The writer is joined at scope exit even when a check fails, since a std::thread
        // destroyed while joinable ends the program.
        const auto joinWriter = qScopeGuard([&writer] { writer.join(); });
        const QByteArray got = sim.readLine();
        // Only the first 200 bytes are compared, and then the size, so a failure never prints a
        // long line whole.
        QCOMPARE(got.left(200), answer.left(200));
        QCOMPARE(got.size(), answer.size());
        // The status sent after the long line is answered as usual: card 0's line, then ok.
        QVERIFY(sim.readLine().startsWith("card 0 "));
        QCOMPARE(sim.readLine(), QByteArray("ok"));
        // Nothing near the line's size was held.
        QVERIFY2(sim.peakKiB() - peakBefore < 16 * 1024,
                 qPrintable(QStringLiteral("%1 KiB more").arg(sim.peakKiB() - peakBefore)));
    }

    // With standard output unread, keldasim holds back only so many answers
    // and then stops reading commands; once its output is read, every
    // command is answered, in order.
    void answersHeldBackAreBounded()
    {
        constexpr int Commands = 15000;
        constexpr int Cards = 8;
        PipedSim sim;
        // Eight cards and no log, so each status command answers with eight card lines and then
        // ok.
        QVERIFY(sim.start({QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("-n"), QString::number(Cards),
                           QStringLiteral("--log"), QStringLiteral("none"), QStringLiteral("--control")}));
        // One listen line per card comes first.
        for (int c = 0; c < Cards; ++c)
            QVERIFY(sim.readLine().contains(" listen "));
        std::atomic<int> written{0};
        std::atomic<bool> writing{true};
        // Each status\n is 7 bytes; written counts the commands fully written before the pipe
        // stopped taking more or all were sent.
        std::thread writer([&] {
            for (int i = 0; i < Commands && sim.write("status\n"); ++i)
                ++written;
            writing = false;
        });
        // On a failure keldasim goes, and the writer's commands with it.
        const auto joinWriter = qScopeGuard([&] {
            // If the writer is still blocked, keldasim is killed and the pipe is drained through
            // childIn, so the writer's write can finish and the thread can be joined.
            if (writing)
                ::kill(sim.pid, SIGKILL);
            while (writing) {
                char drop[4096];
                pollfd ready{sim.childIn, POLLIN, 0};
                if (::poll(&ready, 1, 100) > 0)
                    (void)::read(sim.childIn, drop, sizeof drop);
            }
            writer.join();
        });
        // Until the writer is done or keldasim stops taking commands.
        auto taken = [&] { return written * 7 - sim.inputWaiting(); };
        int last = -1;
        // taken() is the bytes written minus the bytes still in the pipe, i.e. what keldasim has
        // read. It is sampled every 100 ms, and ten equal samples in a row (about 1 s) end the
        // wait unless the writer finishes first.
        for (int still = 0; still < 10 && written < Commands; ::usleep(100000)) {
            const int now = taken();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        // 1 MiB of answers and what the pipes and a line buffer hold come to
        // some 3,000 commands here.
        QVERIFY2(written < Commands, "every command was taken with nobody reading the answers");
        // taken() / 7 converts the bytes read into commands; fewer than 5000 shows that keldasim
        // bounded what it took while its output went unread.
        QVERIFY2(taken() / 7 < 5000, qPrintable(QStringLiteral("%1 commands taken").arg(taken() / 7)));

        int answered = 0;
        int cardLines = 0;
        // Reading the output lets keldasim answer and read on; the loop counts oks and card lines,
        // fails on any other line and stops at the end of output.
        while (answered < Commands) {
            const QByteArray line = sim.readLine();
            if (line.isEmpty())
                break;
            if (line == "ok")
                ++answered;
            else if (line.startsWith("card "))
                ++cardLines;
            else
                QFAIL(line.constData());
        }
        QCOMPARE(answered, Commands);
        // 15000 × 8 = 120000 card lines, one per card for each status.
        QCOMPARE(cardLines, Commands * Cards);
        QVERIFY(sim.write("quit\n"));
        QCOMPARE(sim.readLine(), QByteArray("ok"));
        QCOMPARE(sim.wait(), 0);
    }

    void configFile()
    {
        QTemporaryDir dir;
        // card0 sets inputs and card1 a MAC; the line starting with ; must not be taken as a
        // setting.
        const QString config = writeFile(dir,
                                         "; two cards\n[card0]\ninputs = 0x5\n\n[card1]\nmac = 02:DE:AA:BB:CC:DD\n"
                                         "ip = 10.1.2.3\n");
        SimProcess sim;
        // No -n is given, and the test expects two cards, as many as the file's groups reach.
        QVERIFY(sim.start({QStringLiteral("-c"), config, QStringLiteral("--control")}, 2));
        QCOMPARE(sim.ports.size(), 2);
        QCOMPARE(sim.macs.at(1), QStringLiteral("02:DE:AA:BB:CC:DD"));
        // card0 gets a generated MAC starting with 02:DE:, which must differ from the one card1
        // was given.
        QVERIFY(sim.macs.at(0).startsWith(QLatin1String("02:DE:")));
        QVERIFY(sim.macs.at(0) != sim.macs.at(1));
        const QStringList state = sim.command(QStringLiteral("status 0"));
        // inputs = 0x5 shows as the padded word 0x00000005.
        QVERIFY2(state.value(0).contains(QLatin1String("inputs 0x00000005")), qPrintable(state.value(0)));
    }

    void badConfig_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        // Each message carries the 1-based line number after the path, e.g. :3: for the third
        // line; contains() matches it from there on.
        QTest::addRow("not a line") << QByteArray("[card0]\nport=9000\nthis is not a setting\n")
                                    << ":3: not a [group] or a key = value line: this is not a setting";
        QTest::addRow("unknown key") << QByteArray("[card0]\ncolour=red\n") << ":2: unknown key colour";
        QTest::addRow("outside a group") << QByteArray("port=9000\n") << ":1: key port outside a [cardN] group";
        QTest::addRow("card too far") << QByteArray("[card256]\n") << ":1: card 256 is beyond the last card";
        // A number too large for any integer is echoed as written, not wrapped.
        QTest::addRow("card too far, long number") << QByteArray("[card99999999999]\n") << ":1: card 99999999999 is beyond the last card";
        // [card01] is not read as card 1: the leading zero makes the group unknown.
        QTest::addRow("leading zero") << QByteArray("[card0]\nport=9000\n[card01]\ninputs=1\n")
                                      << ":3: unknown group [card01] (card groups are [card0] to [card255])";
        QTest::addRow("other group") << QByteArray("[general]\nport=9000\n") << ":1: unknown group [general]";
        QTest::addRow("spaced group") << QByteArray("[card 1]\n") << ":1: not a group name: [card 1]";
        QTest::addRow("bad mac") << QByteArray("[card0]\nmac=02-DE-00-00-00-01\n") << ":2: [card0] mac: not a MAC address";
        QTest::addRow("bad port") << QByteArray("[card1]\nport=70000\n") << ":2: [card1] port: not a port number: 70000";
        QTest::addRow("bad mask") << QByteArray("[card0]\nmask=fe80::1\n") << ":2: [card0] mask: not an IPv4 address";
        QTest::addRow("bad inputs") << QByteArray("[card0]\ninputs=0x1FFFFFFFF\n") << ":2: [card0] inputs: not a 32-bit word";
        QTest::addRow("group twice") << QByteArray("[card0]\nport=9000\n\n[card0]\ninputs=1\n")
                                     << ":4: group [card0] given again (first on line 1)";
        QTest::addRow("key twice") << QByteArray("[card1]\nip=10.0.0.1\nmask=255.0.0.0\nip=10.0.0.2\n")
                                   << ":4: key ip in [card1] given again (first on line 2)";
        QTest::addRow("address of three parts") << QByteArray("[card0]\nport=9000\nip=1.2.3\n")
                                                << ":3: [card0] ip: not an IPv4 address like 192.168.0.10: 1.2.3";
        // A bare number is refused even where it would fit in 32 bits.
        QTest::addRow("address as one number") << QByteArray("[card0]\ngateway=3232235521\n")
                                               << ":2: [card0] gateway: not an IPv4 address like 192.168.0.10";
        QTest::addRow("address with a part too large") << QByteArray("[card0]\nmask=255.255.256.0\n")
                                                       << ":2: [card0] mask: not an IPv4 address like 192.168.0.10";
    }

    void badConfig()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString config = writeFile(dir, content);
        const Finished run = runToEnd({QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("-c"), config});
        // Configuration errors exit with 2, report on standard error with the keldasim: prefix and
        // write nothing to standard output.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(run.err.startsWith(QLatin1String("keldasim: ")));
        QCOMPARE(run.out, QString());
    }

    void badOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::addRow("no cards") << QStringList{"-n", "0"} << "--cards must be 1 to 256, not 0";
        QTest::addRow("too many cards") << QStringList{"--cards", "257"} << "--cards must be 1 to 256, not 257";
        QTest::addRow("log format") << QStringList{"--log", "xml"} << "--log must be none, text or jsonl, not xml";
        QTest::addRow("port") << QStringList{"-p", "70000"} << "--port: not a port number: 70000";
        // -p 65534 gives cards 0 and 1 ports 65534 and 65535; card 2 would need 65536, which is
        // past the last port.
        QTest::addRow("ports run out") << QStringList{"-n", "3", "-p", "65534"} << "--port 65534 leaves no port for card 2";
        QTest::addRow("address") << QStringList{"-l", "board"} << "--listen: not an IP address: board";
        QTest::addRow("unknown option") << QStringList{"--colour"} << "Unknown option 'colour'";
        QTest::addRow("missing config") << QStringList{"-c", "/nonexistent/cards.ini"} << "/nonexistent/cards.ini: cannot read";
        // /dev/zero never ends, so the run must stop with the size error and not hit the 30 s
        // limit of runToEnd.
        QTest::addRow("config that never ends") << QStringList{"-c", "/dev/zero"}
                                                << "/dev/zero: larger than 1048576 bytes: not a configuration file";
        // -v is refused with a message that points to -V.
        QTest::addRow("-v") << QStringList{"-v"} << "-v is not an option: the version is -V (--version)";
    }

    void badOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Finished run = runToEnd(arguments);
        // Option errors exit with 2 and print nothing on standard output.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    void helpAndVersion()
    {
        const Finished help = runToEnd({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        // The help text must name each long option.
        for (const char *option : {"--cards", "--listen", "--port", "--discovery", "--config", "--log", "--control"})
            QVERIFY2(help.out.contains(QLatin1String(option)), option);
        // What the wave command's numbers mean.
        QVERIFY2(help.out.contains(QLatin1String("the line flips every PERIOD_MS/2")), qPrintable(help.out));
        // Both spellings of the version option exit with 0, print keldasim first on standard
        // output and write nothing to standard error.
        for (const char *option : {"-V", "--version"}) {
            const Finished version = runToEnd({QString::fromLatin1(option)});
            QCOMPARE(version.exitCode, 0);
            QVERIFY(version.out.startsWith(QLatin1String("keldasim ")));
            QCOMPARE(version.err, QString());
        }
    }
};

QTEST_GUILESS_MAIN(TestKeldaSim)
#include "tst_keldasim.moc"
