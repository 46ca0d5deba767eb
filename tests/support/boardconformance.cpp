#include "tests/support/boardconformance.h"

#include "protocol/boardframe.h"

#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Replies (17 bytes each) that reach the client, heartbeats included unless
// skipped.
QList<QByteArray> BoardConformance::readReplies(QTcpSocket &client, int count, bool skipHeartbeats)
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

// The reply that carries the given request nonce, skipping reports that are
// not answers to it; empty if none came.
QByteArray BoardConformance::answerTo(QTcpSocket &client, quint8 nonce, quint8 status)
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

bool BoardConformance::connectClient(QTcpSocket &client)
{
    client.connectToHost(QHostAddress::LocalHost, target->port());
    return client.waitForConnected(5000) && target->waitForHosts(++hosts);
}

void BoardConformance::initTestCase()
{
    qRegisterMetaType<QTcpSocket *>();
}

void BoardConformance::init()
{
    hosts = 0;
    target = factory();
    QVERIFY(target->open());
}

void BoardConformance::cleanup()
{
    unclaimed.clear();
    target.reset();
}

void BoardConformance::startUpReportThenRequests()
{
    QTcpSocket client;
    QVERIFY(connectClient(client));
    if (target->startEngine()) {
        QList<QByteArray> replies = readReplies(client, 1);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.at(0).size(), 17);
        QCOMPARE(replies.at(0).at(16), '\0');
        const Reply startUp = decode(replies.at(0));
        QCOMPARE(startUp.frameNumber, quint8(0));
        QCOMPARE(startUp.group, quint8(0));
    }

    // State report on request: uncounted, status 1, the request's nonce.
    client.write(request(0x08, 0x21));
    const QByteArray answer = answerTo(client, 0x21);
    QVERIFY(!answer.isEmpty());
    const Reply state = decode(answer);
    QVERIFY(state.frameNumber != 0);

    // Output 5 on: level reported to the card's side, counted report to the host.
    client.write(request(0x02, 0x30, 0, 5));
    client.write(request(0x01, 0x31, 0, 5));
    QTRY_VERIFY_WITH_TIMEOUT(target->outputOn(5), 10000);
    bool seen = false;
    for (int i = 0; i < 3 && !seen; ++i) {
        for (const QByteArray &wire : readReplies(client, 1))
            seen = seen || (decode(wire).outputs & (1u << 5));
    }
    QVERIFY(seen);

    // An input line changed on the card's side reaches the host.
    target->setInput(7, true);
    seen = false;
    for (int i = 0; i < 3 && !seen; ++i) {
        for (const QByteArray &wire : readReplies(client, 1))
            seen = seen || (decode(wire).inputs & (1u << 7));
    }
    QVERIFY(seen);
}

void BoardConformance::requestSplitAndJoinedOnTheStream()
{
    target->startEngine();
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

void BoardConformance::heartbeatWhenIdle()
{
    target->startEngine();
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

void BoardConformance::everyClientGetsEveryReply()
{
    target->startEngine();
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

void BoardConformance::halfAFrameFromAGoneClientDoesNotBlockTheNext()
{
    target->startEngine();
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

void BoardConformance::aBurstIsAnsweredWholeWithABoundedBacklog()
{
    // Five times the virtual board's backlog bound in one go: the engine
    // answers every request, in order, while what waits for it stays near the
    // bound. The host is a thread of its own with blocking calls, so it keeps
    // reading however long the server is busy sending replies; a client in
    // this thread would stop reading while the server waits for its socket
    // to drain, and both would stall.
    target->startEngine();
    const int count = 20000;
    std::vector<char> burst;
    for (int i = 0; i < count; ++i) {
        const QByteArray frame = request(0x07, quint8(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(target->port());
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
    if (target->backlogBound() >= 0)
        QVERIFY2(target->backlogPeak() <= 2 * target->backlogBound(),
                 qPrintable(QStringLiteral("backlog %1").arg(target->backlogPeak())));
}
