/*
 * Drives a keldasim process with one card over plain TCP sockets from the test itself, building
 * request frames with chosen nonces and decoding scrambled replies. One test floods a single
 * connection with a 200000-frame burst from a sender thread while a reader thread counts accepted
 * replies and checks their order. It then checks that the process log shows pause and resume
 * events alternating around the card's bound. The other test opens a thousand connections
 * together, sends one request on each through a poll loop and waits for every reply. It then
 * checks the log and the kernel's listen-overflow counter. Both tests skip request and reply
 * events from the log.
 */
#include "protocol/boardframe.h"
#include "tests/keldasim/loopbackhost.h"
#include "tests/keldasim/simprocess.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

// keldasim under load, with real sockets and a real process: only the order
// of events and what arrives count, never how fast.

namespace {

QByteArray request(quint8 command, quint8 nonce)
{
    // The nonce is stamped into the frame, and each reply carries it back through requestNonce,
    // which lets the readers match replies to requests.
    const BoardRequest::Wire frame = BoardRequest(BoardCommand(command)).wire(nonce);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), FrameSize);
}

BoardReply decode(const char *wire)
{
    BoardReply r;
    std::memcpy(r.bytes, wire, FrameSize);
    UnscrambleReply(r.bytes);
    return r;
}

// The count of connections this network's listen queues had no room for.
qint64 listenOverflows()
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // /proc/net/netstat comes as pairs of lines: a header of field names, then a line of values in
    // the same columns. Only the TcpExt pair holds ListenOverflows.
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        const QList<QByteArray> values = lines.at(i + 1).simplified().split(' ');
        const int at = names.indexOf("ListenOverflows");
        // at must be above 0 because column 0 is the TcpExt: label itself; falling through to -1
        // means the file or field was not found.
        if (names.value(0) == "TcpExt:" && at > 0)
            return values.value(at).toLongLong();
    }
    return -1;
}

} // namespace

class TestKeldaSimLoad : public QObject
{
    Q_OBJECT

private slots:
    // A burst far beyond what a card takes in before its engine has caught
    // up: reading stops above the bound (TCP holds the rest), goes on once
    // the engine is down to it, and every request read is answered, in order.
    void readPauseLosesNothing()
    {
        constexpr int Frames = 200000;
        SimProcess sim;
        sim.skip({QStringLiteral("request"), QStringLiteral("reply")});
        QVERIFY(sim.start({}, 1));
        const int fd = connectTo(sim.ports.at(0));
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });

        // Sends all 200000 frames as one buffer, looping over partial sends. It gives up on error,
        // which the shutdown below forces if the sender is still blocked.
        std::thread sender([&] {
            QByteArray burst;
            for (int i = 0; i < Frames; ++i)
                burst += request(0x07, quint8(i));
            for (int at = 0; at < burst.size();) {
                const ssize_t n = ::send(fd, burst.constData() + at, std::size_t(burst.size() - at), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += int(n);
            }
        });
        std::atomic<int> answered{0};
        std::atomic<int> outOfOrder{0};
        std::atomic<bool> finished{false};
        std::thread reader([&] {
            QByteArray buffer;
            char chunk[1 << 16];
            // Replies may arrive split across recv calls, so bytes are gathered and only whole
            // ReplyWireSize records are decoded; the leftover waits for the next round.
            while (answered < Frames) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buffer.append(chunk, int(n));
                int at = 0;
                for (; at + int(ReplyWireSize) <= buffer.size(); at += int(ReplyWireSize)) {
                    const BoardReply reply = decode(buffer.constData() + at);
                    // A reply with any other status is not counted and does not advance the
                    // expected nonce.
                    if (reply.status() != ReplyStatus::Accepted)
                        continue;
                    // The nonce is one byte, so order is checked modulo 256: the reply to frame
                    // 300 must carry 44.
                    if (reply.requestNonce() != quint8(answered.load()))
                        ++outOfOrder;
                    ++answered;
                }
                buffer.remove(0, at);
            }
            finished = true;
        });
        // Waits, with a limit of 300000, until the reader has stopped.
        const bool done = sim.pumpUntil([&] { return finished.load(); }, 300000);
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        reader.join();
        QVERIFY(done);
        QCOMPARE(answered.load(), Frames);
        QCOMPARE(outOfOrder.load(), 0);
        QVERIFY(!sim.linesDropped());
        // The log is written in its own time: it has been read up to the end
        // of the burst once it tells of the host leaving.
        QVERIFY(sim.pumpUntil([&] { return !sim.eventsOf(QStringLiteral("disconnect")).isEmpty(); }, 30000));

        // Paused above the bound, resumed at or below it, in turn, and the
        // last word is a resume: the rest of the burst was read after it.
        QVector<QJsonObject> turns;
        for (const QJsonObject &event : sim.events) {
            const QString kind = event.value(QStringLiteral("event")).toString();
            if (kind == QLatin1String("pause") || kind == QLatin1String("resume"))
                turns << event;
        }
        QVERIFY(!turns.isEmpty());
        // Even positions must be pauses with the backlog above the bound, and odd positions
        // resumes at or below it, so the events strictly alternate, starting with a pause.
        for (int i = 0; i < turns.size(); ++i) {
            const QJsonObject &turn = turns.at(i);
            const double backlog = turn.value(QStringLiteral("backlog")).toDouble();
            const double bound = turn.value(QStringLiteral("bound")).toDouble();
            if (i % 2 == 0) {
                QCOMPARE(turn.value(QStringLiteral("event")).toString(), QStringLiteral("pause"));
                QVERIFY2(backlog > bound, qPrintable(QStringLiteral("pause %1: backlog %2").arg(i).arg(backlog)));
            } else {
                QCOMPARE(turn.value(QStringLiteral("event")).toString(), QStringLiteral("resume"));
                QVERIFY2(backlog <= bound, qPrintable(QStringLiteral("resume %1: backlog %2").arg(i).arg(backlog)));
            }
        }
        QCOMPARE(turns.size() % 2, 0);
    }

    // A thousand hosts connect at once to one card, each then sends one
    // request: every one is taken on at the first attempt and answered.
    void aThousandConnectionsAtOnce()
    {
        constexpr int Hosts = 1000;
        rlimit files{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        // Each host needs a descriptor. The soft limit is raised toward 1100 but never past the
        // hard limit, and the check below sees that capped value.
        if (files.rlim_cur < Hosts + 100) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, Hosts + 100);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < Hosts + 100)
            QSKIP("not enough descriptors for a thousand hosts here");

        SimProcess sim;
        sim.skip({QStringLiteral("request"), QStringLiteral("reply")});
        QVERIFY(sim.start({}, 1));
        struct Host
        {
            int fd = -1;
            bool sent = false;
            bool answered = false;
            QByteArray buffer;
        };
        // Read before any host connects, so the final comparison covers the thousand connects.
        const qint64 overflowsBefore = listenOverflows();
        std::vector<Host> hosts(Hosts);
        const auto closeAll = qScopeGuard([&hosts] {
            for (Host &h : hosts)
                if (h.fd >= 0)
                    ::close(h.fd);
        });
        for (Host &h : hosts) {
            h.fd = connectTo(sim.ports.at(0), 0, false);
            QVERIFY(h.fd >= 0);
        }
        int answered = 0;
        QString failure;
        const bool done = sim.pumpUntil(
            [&] {
                std::vector<pollfd> ready;
                for (const Host &h : hosts)
                    ready.push_back({h.fd, short(h.answered ? 0 : h.sent ? POLLIN
                                                                         : POLLOUT),
                                     0});
                // A 10 ms poll with nothing ready returns false, so the wait goes round again.
                if (::poll(ready.data(), nfds_t(ready.size()), 10) <= 0)
                    return false;
                for (std::size_t i = 0; i < hosts.size() && failure.isEmpty(); ++i) {
                    Host &h = hosts[i];
                    const short what = ready[i].revents;
                    if (what & (POLLERR | POLLHUP)) {
                        failure = QStringLiteral("host %1 was closed").arg(i);
                    } else if (!h.sent && (what & POLLOUT)) {
                        // Hosts i and i+256 share a nonce, which does no harm since each host
                        // reads only its own socket.
                        const QByteArray frame = request(0x08, quint8(i));
                        // The whole frame must go out in one send; a short write counts as a
                        // failure.
                        h.sent = ::send(h.fd, frame.constData(), FrameSize, MSG_NOSIGNAL) == ssize_t(FrameSize);
                        if (!h.sent)
                            failure = QStringLiteral("host %1 could not send").arg(i);
                    } else if (what & POLLIN) {
                        char chunk[1 << 14];
                        const ssize_t n = ::recv(h.fd, chunk, sizeof chunk, 0);
                        if (n <= 0) {
                            failure = QStringLiteral("host %1 was closed").arg(i);
                            continue;
                        }
                        h.buffer.append(chunk, int(n));
                        int at = 0;
                        for (; at + int(ReplyWireSize) <= h.buffer.size(); at += int(ReplyWireSize)) {
                            const BoardReply reply = decode(h.buffer.constData() + at);
                            // Only an accepted reply with this host's nonce counts, and only once;
                            // every decoded record is removed from the buffer either way.
                            if (!h.answered && reply.status() == ReplyStatus::Accepted
                                && reply.requestNonce() == quint8(i)) {
                                h.answered = true;
                                ++answered;
                            }
                        }
                        h.buffer.remove(0, at);
                    }
                }
                return answered == Hosts || !failure.isEmpty();
            },
            120000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY2(done, qPrintable(QStringLiteral("%1 of %2 answered").arg(answered).arg(Hosts)));
        // The log lags the sockets, so this waits for it to show all thousand connects.
        QVERIFY(sim.pumpUntil([&] { return sim.eventsOf(QStringLiteral("connect")).size() == Hosts; }, 30000));
        QVERIFY(sim.eventsOf(QStringLiteral("refuse")).isEmpty());
        QVERIFY(sim.eventsOf(QStringLiteral("disconnect")).isEmpty());
        // The listen queue held them all: none had to try again.
        QCOMPARE(listenOverflows(), overflowsBefore);
    }
};

QTEST_GUILESS_MAIN(TestKeldaSimLoad)
#include "tst_keldasimload.moc"
