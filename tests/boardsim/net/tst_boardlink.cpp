#include "boardframe.h"
#include "mcu.h"
#include "tcpserver.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// TcpServer and the engine wired the way the virtual board's window wires
// them: received bytes into ReciveData, input levels answered directly in
// the engine thread, output levels queued to this thread, replies forwarded
// as copies to sendToClients.

namespace {

QByteArray request(quint8 command, quint8 nonce, quint8 group = 0, quint32 number = 0, quint32 word = 0)
{
    const BoardRequest::Wire frame = BoardRequest(BoardCommand(command), group)
                                         .put32(RequestField::BitNumber, number)
                                         .put32(RequestField::OutputWord, word)
                                         .wire(nonce);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), FrameSize);
}

struct Reply
{
    quint8 frameNumber = 0;
    quint8 nonce = 0;
    quint8 status = 0;
    quint8 group = 0;
    quint32 inputs = 0;
    quint32 outputs = 0;
};

Reply decode(const QByteArray &wire)
{
    BoardReply r;
    std::memcpy(r.bytes, wire.constData(), FrameSize);
    UnscrambleReply(r.bytes);
    return Reply{r.frameNo(), r.bytes[ReplyField::Nonce], r.status(), r.group(), r.inputWord(), r.outputWord()};
}

} // namespace

class TestBoardLink : public QObject
{
    Q_OBJECT

    std::unique_ptr<TcpServer> server;
    std::array<std::atomic<bool>, 32> inputs{};
    std::array<bool, 32> outputHigh{};
    QMetaObject::Connection inputConnection, outputConnection, receiveConnection;

    quint16 port() const { return server->findChild<QTcpServer *>()->serverPort(); }

    // Replies (17 bytes each) that reach the client, heartbeats included
    // unless skipped.
    QList<QByteArray> readReplies(QTcpSocket &client, int count, bool skipHeartbeats = true)
    {
        QList<QByteArray> replies;
        QByteArray buffer;
        // Fewer than count replies after the wait: the caller's checks fail.
        (void)QTest::qWaitFor(
            [&] {
                buffer += client.readAll();
                while (buffer.size() >= int(ReplyWireSize)) {
                    const QByteArray one = buffer.left(int(ReplyWireSize));
                    buffer.remove(0, int(ReplyWireSize));
                    if (!skipHeartbeats || decode(one).status != 0xFF)
                        replies << one;
                }
                return replies.size() >= count;
            },
            10000);
        return replies;
    }

    // Replies read in the same batch as the one looked for wait here for
    // the next call: two answers often arrive together.
    QHash<QTcpSocket *, QList<QByteArray>> unclaimed;

    // The reply that carries the given request nonce, skipping reports that
    // are not answers to it; empty if none came.
    QByteArray answerTo(QTcpSocket &client, quint8 nonce, quint8 status = 0x01)
    {
        QList<QByteArray> &backlog = unclaimed[&client];
        for (int i = 0; i < 8; ++i) {
            if (backlog.isEmpty())
                backlog = readReplies(client, 1);
            while (!backlog.isEmpty()) {
                const QByteArray wire = backlog.takeFirst();
                const Reply reply = decode(wire);
                if (reply.status == status && quint8(reply.nonce - reply.frameNumber) == nonce)
                    return wire;
            }
        }
        return QByteArray();
    }

    bool connectClient(QTcpSocket &client)
    {
        QSignalSpy connected(server.get(), &TcpServer::clientConnected);
        client.connectToHost(QHostAddress::LocalHost, port());
        return client.waitForConnected(5000) && QTest::qWaitFor([&] { return connected.count() == 1; }, 5000);
    }

private slots:
    void initTestCase() { qRegisterMetaType<QTcpSocket *>(); }

    void init()
    {
        for (auto &level : inputs)
            level = false;
        outputHigh.fill(true);
        server = std::make_unique<TcpServer>();
        MCU *mcu = MCU::instance();
        receiveConnection = connect(server.get(), &TcpServer::dataReceived, mcu, &MCU::ReciveData);
        server->setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
        inputConnection = connect(
            mcu, &MCU::GetInBitLevel, this, [this](uchar, uchar nBit) { return inputs[nBit % 32].load(); },
            Qt::DirectConnection);
        outputConnection = connect(mcu, &MCU::SetOutBitLevel, this,
                                   [this](uchar, uchar nBit, bool bH) { outputHigh[nBit % 32] = bH; });
        TcpServer *tcp = server.get();
        MCU::instance()->forwardReplies(tcp, [tcp](const QByteArray &reply) { tcp->sendToClients(reply); });
        QVERIFY(server->start(QStringLiteral("127.0.0.1"), 0, 30));
    }

    void cleanup()
    {
        unclaimed.clear();
        server->stop();
        MCU::instance()->stop();
        disconnect(inputConnection);
        disconnect(outputConnection);
        disconnect(receiveConnection);
        server.reset();
    }

    void startUpReportThenRequests()
    {
        QTcpSocket client;
        QVERIFY(connectClient(client));
        MCU::instance()->start();
        QList<QByteArray> replies = readReplies(client, 1);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.at(0).size(), 17);
        QCOMPARE(replies.at(0).at(16), '\0');
        const Reply startUp = decode(replies.at(0));
        QCOMPARE(startUp.frameNumber, quint8(0));
        QCOMPARE(startUp.group, quint8(0));

        // State report on request: uncounted, status 1, the request's nonce.
        client.write(request(0x08, 0x21));
        const QByteArray answer = answerTo(client, 0x21);
        QVERIFY(!answer.isEmpty());
        const Reply state = decode(answer);
        QVERIFY(state.frameNumber != 0);

        // Output 5 on: level reported to the window, counted report to the host.
        client.write(request(0x02, 0x30, 0, 5));
        client.write(request(0x01, 0x31, 0, 5));
        QTRY_VERIFY_WITH_TIMEOUT(!outputHigh[5], 10000);
        bool seen = false;
        for (int i = 0; i < 3 && !seen; ++i) {
            for (const QByteArray &wire : readReplies(client, 1))
                seen = seen || (decode(wire).outputs & (1u << 5));
        }
        QVERIFY(seen);

        // An input line toggled in this process reaches the host.
        inputs[7] = true;
        seen = false;
        for (int i = 0; i < 3 && !seen; ++i) {
            for (const QByteArray &wire : readReplies(client, 1))
                seen = seen || (decode(wire).inputs & (1u << 7));
        }
        QVERIFY(seen);
    }

    void requestSplitAndJoinedOnTheStream()
    {
        MCU::instance()->start();
        QTcpSocket client;
        QVERIFY(connectClient(client));
        const QByteArray first = request(0x08, 0x01);
        client.write(first.left(7));
        QVERIFY(client.waitForBytesWritten(5000));
        QTest::qWait(20);
        client.write(first.mid(7) + request(0x07, 0x02));
        QVERIFY(!answerTo(client, 0x01).isEmpty());
        QVERIFY(!answerTo(client, 0x02).isEmpty());
    }

    void heartbeatWhenIdle()
    {
        MCU::instance()->start();
        QTcpSocket client;
        QVERIFY(connectClient(client));
        const QList<QByteArray> replies = readReplies(client, 1, false);
        bool heartbeat = false;
        // Whatever came first, a heartbeat follows within about two seconds.
        QList<QByteArray> more = replies;
        for (int i = 0; i < 3 && !heartbeat; ++i) {
            for (const QByteArray &wire : more)
                heartbeat = heartbeat || decode(wire).status == 0xFF;
            if (!heartbeat)
                more = readReplies(client, 1, false);
        }
        QVERIFY(heartbeat);
    }

    void everyClientGetsEveryReply()
    {
        MCU::instance()->start();
        QTcpSocket a, b;
        QVERIFY(connectClient(a));
        QVERIFY(connectClient(b));
        a.write(request(0x0A, 0x44));
        // Other reports may come first; the all-ones answer reaches both.
        const QByteArray atA = answerTo(a, 0x44, 0x09);
        const QByteArray atB = answerTo(b, 0x44, 0x09);
        QVERIFY(!atA.isEmpty());
        QCOMPARE(atA, atB);
        QCOMPARE(decode(atA).inputs, 0xFFFFFFFFu);
        QCOMPARE(decode(atA).outputs, 0xFFFFFFFFu);
        QCOMPARE(quint8(decode(atA).nonce - decode(atA).frameNumber), quint8(0x44));
    }

    void halfAFrameFromAGoneClientDoesNotBlockTheNext()
    {
        MCU::instance()->start();
        {
            QTcpSocket gone;
            QVERIFY(connectClient(gone));
            gone.write(request(0x08, 0x55).left(8));
            QVERIFY(gone.waitForBytesWritten(5000));
            gone.abort();
        }
        QTcpSocket next;
        QVERIFY(connectClient(next));
        // The engine finds frame boundaries by the checksum: the stale bytes
        // slide out, a repeated request gets through.
        bool answered = false;
        for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
            next.write(request(0x07, quint8(0x60 + attempt)));
            answered = !answerTo(next, quint8(0x60 + attempt)).isEmpty();
        }
        QVERIFY(answered);
    }

    void aBurstIsAnsweredWholeWithABoundedBacklog()
    {
        // Five times the backlog bound in one go: the engine answers every
        // request, in order, while what waits for it stays near the bound.
        // The host is a thread of its own with blocking calls, so it keeps
        // reading however long this thread is busy sending replies; a client
        // in this thread would stop reading while the server waits for its
        // socket to drain, and both would stall.
        MCU::instance()->start();
        const int count = 20000;
        std::vector<char> burst;
        for (int i = 0; i < count; ++i) {
            const QByteArray frame = request(0x07, quint8(i));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        std::size_t peak = 0;
        connect(server.get(), &TcpServer::dataReceived, this,
                [&peak] { peak = std::max(peak, MCU::receiveBacklog()); });

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port());
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer), 0);
        std::atomic<int> answered{0};
        std::atomic<int> outOfOrder{0};
        std::atomic<bool> finished{false};
        std::thread sender([&] {
            std::size_t off = 0;
            while (off < burst.size()) {
                const ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                off += std::size_t(n);
            }
        });
        std::thread reader([&] {
            QByteArray buffer;
            char chunk[4096];
            while (answered < count) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buffer.append(chunk, int(n));
                int at = 0;
                for (; at + int(ReplyWireSize) <= buffer.size(); at += int(ReplyWireSize)) {
                    const Reply reply = decode(buffer.mid(at, int(ReplyWireSize)));
                    if (reply.status != 0x01)
                        continue;
                    if (quint8(reply.nonce - reply.frameNumber) != quint8(answered.load()))
                        ++outOfOrder;
                    ++answered;
                }
                buffer.remove(0, at);
            }
            finished = true;
        });
        // Generous: only a hang ends it early.
        const bool done = QTest::qWaitFor([&] { return finished.load(); }, 240000);
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        reader.join();
        ::close(fd);
        QVERIFY(done);
        QCOMPARE(answered.load(), count);
        QCOMPARE(outOfOrder.load(), 0);
        QVERIFY2(peak <= 2 * MCU::ReceiveBacklogLimit, qPrintable(QStringLiteral("backlog %1").arg(peak)));
    }
};

QTEST_GUILESS_MAIN(TestBoardLink)
#include "tst_boardlink.moc"
