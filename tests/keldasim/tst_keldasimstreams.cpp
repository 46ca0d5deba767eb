#include "protocol/boardframe.h"
#include "tests/keldasim/loopbackhost.h"
#include "tests/keldasim/simprocess.h"

#include <QFile>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// What each host's byte stream gets from a card of keldasim: every request
// it sent is answered, even when it closes its side at once, and whatever
// another host sends never costs it a request.

namespace {

QByteArray readGroup(quint8 nonce)
{
    const BoardRequest::Wire frame = BoardRequest::readGroup(0).wire(nonce);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), FrameSize);
}

// Bytes the server's end of a loopback connection holds unread, from the
// kernel's table; -1 while the connection is not in it.
int unreadByServer(quint16 serverPort, quint16 clientPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = QByteArray::number(serverPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields.at(1).endsWith(':' + local) || !fields.at(2).endsWith(':' + remote))
            continue;
        bool ok = false;
        const int unread = fields.at(4).split(':').value(1).toInt(&ok, 16);
        return ok ? unread : -1;
    }
    return -1;
}

// The nonces of the group reads a host has seen answered, until the one
// with the marker's nonce.
QVector<int> answeredUntil(int fd, quint8 marker)
{
    QVector<int> nonces;
    QByteArray buffer;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 30000) <= 0)
            return nonces;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return nonces;
        buffer.append(chunk, int(n));
        while (buffer.size() >= int(ReplyWireSize)) {
            BoardReply reply;
            std::memcpy(reply.bytes, buffer.constData(), FrameSize);
            buffer.remove(0, int(ReplyWireSize));
            UnscrambleReply(reply.bytes);
            if (reply.status() != ReplyStatus::Accepted)
                continue;
            if (reply.requestNonce() == marker)
                return nonces;
            nonces << reply.requestNonce();
        }
    }
}

// One write of one host.
struct Step
{
    int host = 0; // 0 or 1
    QByteArray bytes;
    bool thenClose = false;
};

} // namespace

Q_DECLARE_METATYPE(QVector<Step>)

class TestKeldaSimStreams : public QObject
{
    Q_OBJECT

private slots:
    // Each host's bytes make frames of their own: they are never read as
    // part of another host's request, however the writes interleave.
    void hostsDoNotShareFrames_data()
    {
        QTest::addColumn<QVector<Step>>("steps");
        QTest::addColumn<QVector<int>>("answered"); // nonces, in the order answered

        const QByteArray a = readGroup(0x0A);
        const QByteArray b = readGroup(0x0B);
        // Fifteen bytes whose sum is the first byte of b: in one stream with
        // b they would end as a frame with a valid checksum and take that
        // byte with them.
        QByteArray stray(14, '\0');
        stray += b.at(0);
        QByteArray strayBeforeA(14, '\0');
        strayBeforeA += a.at(0);

        QTest::addRow("stray bytes of a host that left")
            << QVector<Step>{{0, stray, true}, {1, b}} << QVector<int>{0x0B};
        // Within one stream, junk is skipped as the card skips it: here it
        // ends as a frame with the first byte of the host's own request.
        QTest::addRow("stray bytes cost their own host's next frame")
            << QVector<Step>{{0, strayBeforeA}, {1, b}, {0, a}} << QVector<int>{0x0B};
        QTest::addRow("half frames around another host's frame")
            << QVector<Step>{{0, a.left(8)}, {1, b}, {0, a.mid(8)}} << QVector<int>{0x0B, 0x0A};
        QTest::addRow("two frames in pieces, interleaved")
            << QVector<Step>{{0, a.left(1)}, {1, b.left(5)}, {0, a.mid(1, 14)}, {1, b.mid(5)}, {0, a.right(1)}}
            << QVector<int>{0x0B, 0x0A};
        QTest::addRow("one stray byte before a frame") << QVector<Step>{{0, QByteArray(1, '\x55') + a}, {1, b}}
                                                       << QVector<int>{0x0A, 0x0B};
    }

    void hostsDoNotShareFrames()
    {
        QFETCH(QVector<Step>, steps);
        QFETCH(QVector<int>, answered);
        SimProcess sim;
        sim.skip({QStringLiteral("reply")});
        QVERIFY(sim.start({}, 1));
        const quint16 port = sim.ports.at(0);
        int hosts[2] = {connectTo(port), connectTo(port)};
        const auto closeHosts = qScopeGuard([&hosts] {
            for (int fd : hosts)
                if (fd >= 0)
                    ::close(fd);
        });
        QVERIFY(hosts[0] >= 0 && hosts[1] >= 0);
        QVERIFY(sim.pumpUntil([&] { return sim.eventsOf(QStringLiteral("connect")).size() == 2; }, 30000));

        for (const Step &step : steps) {
            const quint16 client = localPort(hosts[step.host]);
            QVERIFY(sendAll(hosts[step.host], step.bytes));
            // The next write waits until keldasim has taken this one in.
            if (step.thenClose) {
                ::close(hosts[step.host]);
                hosts[step.host] = -1;
                QVERIFY(sim.pumpUntil([&] { return !sim.eventsOf(QStringLiteral("disconnect")).isEmpty(); }, 30000));
            } else {
                QVERIFY(sim.pumpUntil([&] { return unreadByServer(port, client) == 0; }, 30000));
            }
        }
        // A last request of the host that stays: what came before it has
        // been worked through once it is answered.
        constexpr quint8 Marker = 0x7E;
        QVERIFY(sendAll(hosts[1], readGroup(Marker)));
        QCOMPARE(answeredUntil(hosts[1], Marker), answered);
    }

    // A host that sends its requests and closes its side at once still gets
    // every answer, in order, before keldasim closes the connection.
    void halfCloseIsAnsweredInFull_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addRow("one") << 1;
        QTest::addRow("more than one read") << 5000;
        QTest::addRow("more than the card's backlog") << 40000;
    }

    void halfCloseIsAnsweredInFull()
    {
        QFETCH(int, requests);
        SimProcess sim;
        sim.skip({QStringLiteral("request"), QStringLiteral("reply")});
        QVERIFY(sim.start({}, 1));
        const int fd = connectTo(sim.ports.at(0));
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        const QString peer = peerName(fd);

        std::thread sender([&] {
            QByteArray all;
            for (int i = 0; i < requests; ++i)
                all += readGroup(quint8(i));
            sendAll(fd, all);
            ::shutdown(fd, SHUT_WR);
        });
        int answered = 0;
        int outOfOrder = 0;
        bool ended = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            QByteArray buffer;
            char chunk[1 << 16];
            for (;;) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 30000) <= 0)
                    break;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ended = n == 0;
                    break;
                }
                buffer.append(chunk, int(n));
                int at = 0;
                for (; at + int(ReplyWireSize) <= buffer.size(); at += int(ReplyWireSize)) {
                    BoardReply reply;
                    std::memcpy(reply.bytes, buffer.constData() + at, FrameSize);
                    UnscrambleReply(reply.bytes);
                    if (reply.status() != ReplyStatus::Accepted)
                        continue;
                    outOfOrder += reply.requestNonce() == quint8(answered) ? 0 : 1;
                    ++answered;
                }
                buffer.remove(0, at);
            }
            done = true;
        });
        QVERIFY(sim.pumpUntil([&] { return done.load(); }, 300000));
        reader.join();
        sender.join();
        QCOMPARE(answered, requests);
        QCOMPARE(outOfOrder, 0);
        QVERIFY(ended);
        QVERIFY(sim.pumpUntil([&] { return !sim.eventsOf(QStringLiteral("disconnect")).isEmpty(); }, 30000));
        const QJsonObject gone = sim.eventsOf(QStringLiteral("disconnect")).first();
        QCOMPARE(gone.value(QStringLiteral("peer")).toString(), peer);
        QCOMPARE(gone.value(QStringLiteral("reason")).toString(), QStringLiteral("closed"));
    }
};

QTEST_GUILESS_MAIN(TestKeldaSimStreams)
#include "tst_keldasimstreams.moc"
