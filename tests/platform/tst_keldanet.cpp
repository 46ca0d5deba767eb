// KELDA_Net against the virtual board (MCU and TcpServer) on loopback.

#include "tests/platform/callbackrecorder.h"
#include "tests/support/virtualboard.h"

#include <keldaboard.h>

#include <QTcpServer>
#include <QScopeGuard>
#include <QtTest>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Recorders live on the test's stack: the cards must stop calling them before
// they go, also when a check fails half-way.
auto closeCardsAtExit()
{
    return qScopeGuard([] {
        for (unsigned short c = 0; c < 16; ++c)
            iolb_board_close(c);
    });
}

// A relay between the library and the board that can cut the line and drop
// the first bytes the library sends on the next connection, as a card that
// is still starting up drops them.
class LossyRelay
{
public:
    explicit LossyRelay(quint16 boardPort)
        : boardPort(boardPort)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::listen(listener, 4) == 0
            && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::pipe(wake);
        thread = std::thread([this] { run(); });
    }
    ~LossyRelay()
    {
        stop = true;
        poke();
        thread.join();
        for (int fd : {listener, wake[0], wake[1]})
            ::close(fd);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Connections the library has made through the relay so far.
    int connections() const { return accepted.load(); }
    // Drops what the library sends first on the next connection.
    void dropOnNextConnection(int bytes) { toDrop = bytes; }
    void cut()
    {
        cutRequested = true;
        poke();
    }

private:
    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void poke() { (void)!::write(wake[1], "x", 1); }

    void closePair(int &a, int &b)
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
        a = b = -1;
    }

    void run()
    {
        int client = -1, upstream = -1, dropping = 0;
        char buffer[4096];
        while (!stop) {
            pollfd fds[4] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(fds, 4, 1000) <= 0)
                continue;
            if (fds[0].revents) {
                (void)!::read(wake[0], buffer, sizeof buffer);
                if (cutRequested.exchange(false))
                    closePair(client, upstream);
                continue;
            }
            if (fds[1].revents & POLLIN) {
                closePair(client, upstream);
                client = ::accept(listener, nullptr, nullptr);
                ++accepted;
                upstream = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address = loopback(boardPort);
                if (::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                    closePair(client, upstream);
                dropping = toDrop.exchange(0);
                continue;
            }
            for (int i : {2, 3}) {
                if (!fds[i].revents)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    closePair(client, upstream);
                    break;
                }
                ssize_t skip = 0;
                if (i == 2) {
                    skip = std::min<ssize_t>(n, dropping);
                    dropping -= int(skip);
                }
                const int to = i == 2 ? upstream : client;
                if (n > skip)
                    (void)!::send(to, buffer + skip, std::size_t(n - skip), MSG_NOSIGNAL);
            }
        }
        closePair(client, upstream);
    }

    const quint16 boardPort;
    int listener = -1;
    quint16 port = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::atomic<bool> cutRequested{false};
    std::atomic<int> toDrop{0};
    std::atomic<int> accepted{0};
    std::thread thread;
};

constexpr unsigned short Card = 2;
constexpr unsigned short Observer = 9;

} // namespace

class TestKeldaNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void badComno_data();
    void badComno();
    void notOpen_data();
    void notOpen();
    void openFailures_data();
    void openFailures();
    void openTwiceAndBoardInfo();
    void connectGivesUpAfterTwoSeconds();

    void writeConfirmed_data();
    void writeConfirmed();
    void writeUnchangedLevel();
    void writeBadBitno_data();
    void writeBadBitno();
    void unansweredRequestsTimeOut_data();
    void unansweredRequestsTimeOut();

    void callbackThreadAndLastValues();
    void callbackMayCallTheLibrary();
    void noCallbackAfterRemoval();
    void closeFromInsideCallback();

    void delayedSwitchOff_data();
    void delayedSwitchOff();
    void delayOffBadUnit_data();
    void delayOffBadUnit();

    void pulseTrain_data();
    void pulseTrain();
    void pulserBadPort();
    void terminateStopsOneChannel();
    void pulserBusyNeedsTheLink_data();
    void pulserBusyNeedsTheLink();

    void reconnectAfterServerRestart();
    void resyncRepeatedAfterReconnect();
    void sixteenCardsAtOnce();

    void openAgain_data();
    void openAgain();
    void openAgainWhileOpening();

private:
    int openCard(unsigned short comno);
    bool waitIdleFor(unsigned short comno, unsigned port, int timeoutMs);

    std::unique_ptr<VirtualBoard> board;
};

void TestKeldaNet::initTestCase()
{
    // The server logs every frame it moves.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    board = std::make_unique<VirtualBoard>();
    QVERIFY(board->listen());
    QVERIFY(board->port() != 0);
}

void TestKeldaNet::cleanupTestCase()
{
    for (unsigned short c = 0; c < 16; ++c)
        iolb_board_close(c);
    board.reset();
}

void TestKeldaNet::cleanup()
{
    for (unsigned short c = 0; c < 16; ++c)
        iolb_board_close(c);
    board->setInput(4, false);
    // A test that failed half-way may have left the card stopped.
    board->startEngine();
}

int TestKeldaNet::openCard(unsigned short comno)
{
    return iolb_board_open(board->address().c_str(), comno);
}

bool TestKeldaNet::waitIdleFor(unsigned short comno, unsigned port, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        unsigned char busy = 1;
        if (iolb_board_pulser_isbusy(comno, port, &busy) == 0 && busy == 0)
            return true;
        QTest::qWait(10);
    }
    return false;
}

void TestKeldaNet::badComno_data()
{
    QTest::addColumn<int>("which");
    for (int i = 0; i < 11; ++i)
        QTest::addRow("function %d", i) << i;
}

void TestKeldaNet::badComno()
{
    QFETCH(int, which);
    const unsigned short comno = 16;
    unsigned char a = 0, b = 0;
    int status = -1;
    switch (which) {
    case 0: status = openCard(comno); break;
    case 1: status = iolb_board_close(comno); break;
    case 2: status = iolb_board_getboardinfo(comno, &a, &b); break;
    case 3: status = iolb_board_getcurframeno(comno, &a); break;
    case 4: status = iolb_board_setcallback(comno, &CallbackRecorder::callback, nullptr); break;
    case 5: status = iolb_write_outbit(comno, 0, 1); break;
    case 6: status = iolb_write_delayOff(comno, 18, 1); break;
    case 7: status = iolb_board_pulser_isbusy(comno, 0, &a); break;
    case 8: status = iolb_board_pulser_pulse(comno, 0, 1, 1, 1, 1, 1); break;
    case 9: status = iolb_board_pulser_terminate(comno, 0); break;
    case 10: status = iolb_board_open(board->address().c_str(), 65535); break;
    }
    QCOMPARE(status, 1);
}

void TestKeldaNet::notOpen_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("expected");
    QTest::newRow("close") << 0 << 4;
    QTest::newRow("getboardinfo") << 1 << 4;
    QTest::newRow("getcurframeno") << 2 << 4;
    QTest::newRow("setcallback") << 3 << 4;
    QTest::newRow("write_outbit") << 4 << 4;
    QTest::newRow("write_delayOff") << 5 << 4;
    QTest::newRow("pulser_isbusy") << 6 << 4;
    QTest::newRow("pulser_pulse") << 7 << 4;
    QTest::newRow("pulser_terminate") << 8 << 4;
    QTest::newRow("isconnected") << 9 << 0;
    QTest::newRow("read_inport") << 10 << 0;
    QTest::newRow("read_outport") << 11 << 0;
    QTest::newRow("read_outbit") << 12 << 0;
}

void TestKeldaNet::notOpen()
{
    QFETCH(int, which);
    QFETCH(int, expected);
    const unsigned short comno = 5;
    unsigned char a = 0, b = 0;
    int status = -1;
    switch (which) {
    case 0: status = iolb_board_close(comno); break;
    case 1: status = iolb_board_getboardinfo(comno, &a, &b); break;
    case 2: status = iolb_board_getcurframeno(comno, nullptr); break;
    case 3: status = iolb_board_setcallback(comno, nullptr, nullptr); break;
    case 4: status = iolb_write_outbit(comno, 3, 1); break;
    case 5: status = iolb_write_delayOff(comno, 19, 2); break;
    case 6: status = iolb_board_pulser_isbusy(comno, 1, &a); break;
    case 7: status = iolb_board_pulser_pulse(comno, 1, 1, 5, 5, 5, 5); break;
    case 8: status = iolb_board_pulser_terminate(comno, 1); break;
    case 9: status = iolb_board_isconnected(comno); break;
    case 10: status = int(iolb_read_inport(comno, 0)); break;
    case 11: status = int(iolb_read_outport(comno, 0)); break;
    case 12: status = iolb_read_outbit(comno, 0); break;
    }
    QCOMPARE(status, expected);
}

void TestKeldaNet::openFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("no port") << QStringLiteral("127.0.0.1");
    QTest::newRow("port out of range") << QStringLiteral("127.0.0.1:70000");
    QTest::newRow("port zero") << QStringLiteral("127.0.0.1:0");
    QTest::newRow("not an address") << QStringLiteral("board:8088");
    QTest::newRow("trailing text") << QStringLiteral("127.0.0.1:80x");
    QTest::newRow("closed port") << QStringLiteral("closed");
    QTest::newRow("no card behind") << QStringLiteral("silent");
}

void TestKeldaNet::openFailures()
{
    QFETCH(QString, address);
    // A listener that accepts but never answers, and a port nobody listens on.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    quint16 closedPort;
    {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
        closedPort = gone.serverPort();
    }
    if (address == QLatin1String("closed"))
        address = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    else if (address == QLatin1String("silent"))
        address = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());

    QCOMPARE(iolb_board_open(address.toUtf8().constData(), Card), 2);
    // Nothing stays open: the number is free again.
    QCOMPARE(iolb_board_close(Card), 4);
    QCOMPARE(iolb_board_isconnected(Card), 0);
    QCOMPARE(iolb_board_open(nullptr, Card), 2);
}

void TestKeldaNet::openTwiceAndBoardInfo()
{
    QCOMPARE(openCard(Card), 0);
    // Again at its own address it is still open; another address finds the number taken.
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_board_open("127.0.0.1:1", Card), 6);
    unsigned char firmware = 0, type = 0;
    QCOMPARE(iolb_board_getboardinfo(Card, &firmware, &type), 0);
    QCOMPARE(int(firmware), 12);
    QCOMPARE(int(type), 7);
    QCOMPARE(iolb_board_getboardinfo(Card, nullptr, nullptr), 0);
    QVERIFY(iolb_board_isconnected(Card) != 0);
    unsigned char frame = 0;
    QCOMPARE(iolb_board_getcurframeno(Card, &frame), 0);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 0);
    QVERIFY(frame != 0); // the resynchronise report counts as a report after start-up
    QCOMPARE(iolb_board_close(Card), 0);
    QCOMPARE(iolb_board_close(Card), 4);
    QCOMPARE(openCard(Card), 0);
}

void TestKeldaNet::connectGivesUpAfterTwoSeconds()
{
    // A listener with a full accept queue ignores further connection
    // requests, so a connect to it hangs until the library gives up.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    QVERIFY(::listen(listener, 0) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // The first one, once connected, fills the queue (backlog 0 holds one).
    pollfd filled = {fillers.front(), POLLOUT, 0};
    QCOMPARE(::poll(&filled, 1, 10000), 1);
    const QByteArray address = "127.0.0.1:" + QByteArray::number(ntohs(a.sin_port));
    QElapsedTimer t;
    t.start();
    const int status = iolb_board_open(address.constData(), Card);
    const qint64 ms = t.elapsed();
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
    QCOMPARE(status, 2);
    if (ms < 500)
        QSKIP("this system answered the held-back connection request at once");
    // The library's limit is wall-clock time of its own, measured here around
    // the call on the same monotonic clock: load only lengthens it, and the
    // upper bound only catches a hang.
    QVERIFY2(ms >= 1900 && ms < 10000, QByteArray::number(ms));
}

void TestKeldaNet::writeConfirmed_data()
{
    QTest::addColumn<int>("bitno");
    QTest::newRow("line 0") << 0;
    QTest::newRow("line 5") << 5;
    QTest::newRow("line 31") << 31;
}

void TestKeldaNet::writeConfirmed()
{
    QFETCH(int, bitno);
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, bitno, 1), 0);
    // Confirmed means the card has it already, not just that it was sent.
    QVERIFY(board->output(bitno));
    QCOMPARE(iolb_read_outbit(Card, bitno), 1);
    QVERIFY(iolb_read_outport(Card, 0) & (1u << bitno));
    QCOMPARE(iolb_write_outbit(Card, bitno, 0), 0);
    QVERIFY(!board->output(bitno));
    QCOMPARE(iolb_read_outbit(Card, bitno), 0);
    QVERIFY(!(iolb_read_outport(Card, 0) & (1u << bitno)));
    // Levels other than 1 switch on as well.
    QCOMPARE(iolb_write_outbit(Card, bitno, 7), 0);
    QVERIFY(board->output(bitno));
    QCOMPARE(iolb_write_outbit(Card, bitno, 0), 0);
}

void TestKeldaNet::writeUnchangedLevel()
{
    // The card sends no report when nothing changes; the write must still
    // be confirmed (by a group read), and more than once. The time-out path
    // answers 15, not 0.
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, 9, 0), 0);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(iolb_write_outbit(Card, 9, 0), 0);
    QCOMPARE(iolb_write_outbit(Card, 9, 1), 0);
    QCOMPARE(iolb_write_outbit(Card, 9, 1), 0);
    QVERIFY(board->output(9));
    QCOMPARE(iolb_write_outbit(Card, 9, 0), 0);
    // Groups other than 0 do not exist on this card.
    QCOMPARE(iolb_read_inport(Card, 1), 0u);
    QCOMPARE(iolb_read_outport(Card, 1), 0u);
    QCOMPARE(iolb_read_outbit(Card, 40), 0);
}

void TestKeldaNet::writeBadBitno_data()
{
    QTest::addColumn<int>("bitno");
    QTest::newRow("32") << 32;
    QTest::newRow("63") << 63;
    QTest::newRow("65535") << 65535;
}

void TestKeldaNet::writeBadBitno()
{
    QFETCH(int, bitno);
    QCOMPARE(openCard(Card), 0);
    const std::uint32_t before = board->outputs();
    QCOMPARE(iolb_write_outbit(Card, bitno, 1), 16);
    QCOMPARE(board->outputs(), before);
}

void TestKeldaNet::unansweredRequestsTimeOut_data()
{
    QTest::addColumn<int>("which");
    // One request a row: a silent link is dropped after six seconds, and
    // several waits in a row would run into that.
    QTest::newRow("write_outbit") << 0;
    QTest::newRow("pulser_pulse") << 1;
    QTest::newRow("pulser_terminate") << 2;
    QTest::newRow("write_delayOff") << 3;
}

void TestKeldaNet::unansweredRequestsTimeOut()
{
    QFETCH(int, which);
    QCOMPARE(openCard(Card), 0);
    board->stopEngine();
    int status = -1;
    switch (which) {
    case 0: status = iolb_write_outbit(Card, 6, 1); break;
    case 1: status = iolb_board_pulser_pulse(Card, 1, 1, 2, 5, 5, 0); break;
    case 2: status = iolb_board_pulser_terminate(Card, 1); break;
    case 3: status = iolb_write_delayOff(Card, 18, 1); break;
    }
    QCOMPARE(status, 15);
    // The line is still open, but a card silent for three seconds is no
    // longer one that answers.
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(Card), 0, 10000);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 21);
    board->startEngine();
    // Until the card is heard again the library may still drop the silent
    // link and dial anew, and a write then reports link down (21): wait for
    // the card to answer, however late a starved machine lets it.
    QTRY_VERIFY_WITH_TIMEOUT(iolb_board_isconnected(Card) != 0, 60000);
    QCOMPARE(iolb_write_outbit(Card, 6, 0), 0);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 0);
}

void TestKeldaNet::callbackThreadAndLastValues()
{
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, 3, 0), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);

    QCOMPARE(iolb_write_outbit(Card, 3, 1), 0);
    CallbackRecorder::Call call{};
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return c.output & (1u << 3); }, 0, &call), 5000);
    QCOMPARE(call.comno, unsigned(Card));
    QCOMPARE(call.group, 0u);
    QVERIFY(!(call.outputLast & (1u << 3)));
    QVERIFY(call.thread != std::this_thread::get_id());

    const std::size_t seen = rec.snapshot().size();
    board->setInput(4, true);
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return c.input & (1u << 4); }, seen, &call), 5000);
    QVERIFY(!(call.inputLast & (1u << 4)));
    QVERIFY(call.output & (1u << 3));
    QVERIFY(call.outputLast & (1u << 3));
    QTRY_VERIFY_WITH_TIMEOUT(iolb_read_inport(Card, 0) & (1u << 4), 5000);

    // Every report carries a frame number; counted reports advance it.
    const auto calls = rec.snapshot();
    QVERIFY(calls.back().frameNo != 0);
    unsigned char frame = 0;
    QCOMPARE(iolb_board_getcurframeno(Card, &frame), 0);
    QCOMPARE(unsigned(frame), calls.back().frameNo);

    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
    QCOMPARE(iolb_write_outbit(Card, 3, 0), 0);
}

void TestKeldaNet::callbackMayCallTheLibrary()
{
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, 12, 0), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    std::atomic<int> agreed{0}, disagreed{0}, nestedWrite{-1};
    rec.hook = [&](const CallbackRecorder::Call &c) {
        // The library holds nothing the read functions need.
        if (iolb_read_outport(Card, 0) == c.output && iolb_board_isconnected(Card))
            ++agreed;
        else
            ++disagreed;
        // Even a confirmed write works from here, without deadlock.
        if ((c.output & (1u << 12)) && nestedWrite.load() < 0)
            nestedWrite = iolb_write_outbit(Card, 13, 1);
    };
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(Card, 12, 1), 0);
    QTRY_COMPARE_WITH_TIMEOUT(nestedWrite.load(), 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(board->output(13), 5000);
    QVERIFY(agreed.load() > 0);
    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
    Q_UNUSED(disagreed);
    QCOMPARE(iolb_write_outbit(Card, 12, 0), 0);
    QCOMPARE(iolb_write_outbit(Card, 13, 0), 0);
}

void TestKeldaNet::noCallbackAfterRemoval()
{
    // Two clients of the same card see the same reports; the observer tells
    // when a report has come that the removed callback would have seen.
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(openCard(Observer), 0);
    CallbackRecorder removed, observer;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &removed), 0);
    QCOMPARE(iolb_board_setcallback(Observer, &CallbackRecorder::callback, &observer), 0);
    board->setInput(4, true);
    QTRY_VERIFY_WITH_TIMEOUT(removed.find([](const auto &c) { return c.input & (1u << 4); }), 5000);

    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
    const int before = removed.count();
    const std::size_t seen = observer.snapshot().size();
    board->setInput(4, false);
    QTRY_VERIFY_WITH_TIMEOUT(observer.find([](const auto &c) { return !(c.input & (1u << 4)); }, seen), 5000);
    QCOMPARE(iolb_write_outbit(Card, 14, 1), 0);
    QCOMPARE(iolb_write_outbit(Card, 14, 0), 0);
    QTest::qWait(100);
    QCOMPARE(removed.count(), before);

    // A callback registered again is called again.
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &removed), 0);
    QCOMPARE(iolb_write_outbit(Card, 14, 1), 0);
    QTRY_VERIFY_WITH_TIMEOUT(removed.count() > before, 5000);
    QCOMPARE(iolb_board_close(Card), 0);
    const int atClose = removed.count();
    QCOMPARE(iolb_write_outbit(Observer, 14, 0), 0);
    QTest::qWait(100);
    QCOMPARE(removed.count(), atClose);
}

void TestKeldaNet::closeFromInsideCallback()
{
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(openCard(Observer), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    std::atomic<int> closeStatus{-1};
    rec.hook = [&](const CallbackRecorder::Call &) {
        if (closeStatus.load() < 0)
            closeStatus = iolb_board_close(Card);
    };
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(Observer, 15, 1), 0);
    QTRY_COMPARE_WITH_TIMEOUT(closeStatus.load(), 0, 5000);
    QCOMPARE(rec.count(), 1);
    QCOMPARE(iolb_board_getboardinfo(Card, nullptr, nullptr), 4);
    QCOMPARE(iolb_write_outbit(Observer, 15, 0), 0);
    QTest::qWait(100);
    QCOMPARE(rec.count(), 1);
    // The number is free again at once.
    QCOMPARE(openCard(Card), 0);
}

void TestKeldaNet::delayedSwitchOff_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("spanMs");
    QTest::addColumn<bool>("startsOn");
    QTest::newRow("3 x 0.1 s") << 18 << 3 << 300 << false;
    QTest::newRow("1 x 0.5 s") << 19 << 1 << 500 << false;
    QTest::newRow("1 x 1.0 s") << 20 << 1 << 1000 << false;
    // No change to report: the card confirms it through a group read.
    QTest::newRow("2 x 0.1 s, output 0 on already") << 18 << 2 << 200 << true;
}

void TestKeldaNet::delayedSwitchOff()
{
    QFETCH(int, unit);
    QFETCH(int, count);
    QFETCH(int, spanMs);
    QFETCH(bool, startsOn);
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, 0, startsOn ? 1 : 0), 0);
    const int edges = board->edges(0);
    const int expected = edges + (startsOn ? 1 : 2);
    QCOMPARE(iolb_write_delayOff(Card, uchar(unit), uchar(count)), 0);
    // Confirmed: the card has taken it and switched output 0 on.
    QVERIFY(board->output(0) || board->edges(0) >= expected);
    QVERIFY(startsOn || board->edges(0) > edges);
    // A card starved of processor time runs its clock slow (one tick a
    // pass): the time-out only catches a switch-off that never comes.
    QTRY_VERIFY_WITH_TIMEOUT(board->edges(0) >= expected, 60000);
    // On, then off, and nothing else; the span judged by the card's own
    // millisecond count, which a busy machine cannot shorten.
    QCOMPARE(board->edges(0), expected);
    QVERIFY(!board->output(0));
    const std::uint32_t onFor = board->levelMs(0, false) - board->levelMs(0, true);
    QVERIFY2(onFor >= std::uint32_t(spanMs), QByteArray::number(onFor));
    QTRY_COMPARE_WITH_TIMEOUT(iolb_read_outbit(Card, 0), 0, 5000);
}

void TestKeldaNet::delayOffBadUnit_data()
{
    QTest::addColumn<int>("unit");
    QTest::newRow("0") << 0;
    QTest::newRow("17") << 17;
    QTest::newRow("21") << 21;
    QTest::newRow("255") << 255;
}

void TestKeldaNet::delayOffBadUnit()
{
    QFETCH(int, unit);
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, 0, 0), 0);
    QCOMPARE(iolb_write_delayOff(Card, uchar(unit), 2), 5);
    QTest::qWait(50);
    QVERIFY(!board->output(0));
}

void TestKeldaNet::pulseTrain_data()
{
    QTest::addColumn<bool>("positive");
    QTest::addColumn<bool>("endsOn");
    QTest::newRow("positive") << true << false;
    QTest::newRow("negative") << false << true;
}

void TestKeldaNet::pulseTrain()
{
    QFETCH(bool, positive);
    QFETCH(bool, endsOn);
    const unsigned port = 3;
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_write_outbit(Card, port, positive ? 0 : 1), 0);
    const int edges = board->edges(port);
    QCOMPARE(iolb_board_pulser_pulse(Card, port, positive, 3, 20, 20, 10), 0);
    unsigned char busy = 0;
    QCOMPARE(iolb_board_pulser_isbusy(Card, port, &busy), 0);
    QCOMPARE(int(busy), 1);
    QCOMPARE(iolb_board_pulser_isbusy(Card, port + 1, &busy), 0);
    QCOMPARE(int(busy), 0);
    QVERIFY(waitIdleFor(Card, port, 5000));
    // Three pulses: six level changes; the line ends at its idle level.
    QCOMPARE(board->edges(port) - edges, 6);
    QCOMPARE(board->output(port), endsOn);
    QTRY_COMPARE_WITH_TIMEOUT(iolb_read_outbit(Card, port), endsOn ? 1 : 0, 5000);
    QCOMPARE(iolb_board_pulser_terminate(Card, port), 14); // nothing runs there
    QCOMPARE(iolb_write_outbit(Card, port, 0), 0);
}

void TestKeldaNet::pulserBadPort()
{
    QCOMPARE(openCard(Card), 0);
    unsigned char busy = 0;
    QCOMPARE(iolb_board_pulser_isbusy(Card, 8, &busy), 17);
    QCOMPARE(iolb_board_pulser_pulse(Card, 8, 1, 1, 1, 1, 1), 17);
    QCOMPARE(iolb_board_pulser_terminate(Card, 8), 17);
    QCOMPARE(iolb_board_pulser_pulse(Card, 65535, 1, 1, 1, 1, 1), 17);
    QCOMPARE(iolb_board_pulser_isbusy(Card, 7, nullptr), 0);
}

void TestKeldaNet::terminateStopsOneChannel()
{
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_board_pulser_pulse(Card, 1, 1, 0xFFFF, 15, 15, 0), 0);
    QCOMPARE(iolb_board_pulser_pulse(Card, 2, 0, 0xFFFF, 15, 15, 0), 0);
    unsigned char busy1 = 0, busy2 = 0;
    QCOMPARE(iolb_board_pulser_isbusy(Card, 1, &busy1), 0);
    QCOMPARE(iolb_board_pulser_isbusy(Card, 2, &busy2), 0);
    QCOMPARE(int(busy1), 1);
    QCOMPARE(int(busy2), 1);

    QCOMPARE(iolb_board_pulser_terminate(Card, 1), 0);
    QCOMPARE(iolb_board_pulser_isbusy(Card, 1, &busy1), 0);
    QCOMPARE(iolb_board_pulser_isbusy(Card, 2, &busy2), 0);
    QCOMPARE(int(busy1), 0);
    QCOMPARE(int(busy2), 1);
    // Confirmed means the card has stopped channel 1 already.
    const int stopped = board->edges(1), running = board->edges(2);
    QTRY_VERIFY_WITH_TIMEOUT(board->edges(2) >= running + 4, 5000);
    QCOMPARE(board->edges(1), stopped);

    QCOMPARE(iolb_board_pulser_terminate(Card, 2), 0);
    QCOMPARE(iolb_board_pulser_terminate(Card, 2), 14);
    QCOMPARE(iolb_board_pulser_isbusy(Card, 2, &busy2), 0);
    QCOMPARE(int(busy2), 0);
    QCOMPARE(iolb_write_outbit(Card, 1, 0), 0);
    QCOMPARE(iolb_write_outbit(Card, 2, 0), 0);
}

void TestKeldaNet::pulserBusyNeedsTheLink_data()
{
    QTest::addColumn<bool>("silent"); // the card stops answering, or the line goes
    QTest::newRow("card silent") << true;
    QTest::newRow("link dropped") << false;
}

// A train that was running when the card went away: the library cannot say
// whether it still runs, so it says the card is not ready rather than busy.
void TestKeldaNet::pulserBusyNeedsTheLink()
{
    QFETCH(bool, silent);
    const unsigned port = 5;
    QCOMPARE(openCard(Card), 0);
    QCOMPARE(iolb_board_pulser_pulse(Card, port, 1, 0xFFFF, 20, 20, 0), 0);
    unsigned char busy = 0;
    QCOMPARE(iolb_board_pulser_isbusy(Card, port, &busy), 0);
    QCOMPARE(int(busy), 1);

    const quint16 boardPort = board->port();
    bool away = true;
    const auto comeBack = [&] {
        if (!std::exchange(away, false))
            return true;
        if (silent)
            board->startEngine();
        return silent || board->listen(boardPort);
    };
    // The card is back for the tests that follow, also after a failed check.
    const auto restore = qScopeGuard([&] { comeBack(); });
    if (silent)
        board->stopEngine();
    else
        board->stopListening();
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(Card), 0, 10000);
    busy = 7;
    QCOMPARE(iolb_board_pulser_isbusy(Card, port, &busy), 21);
    QCOMPARE(int(busy), 7);
    QCOMPARE(iolb_board_pulser_isbusy(Card, port + 1, &busy), 21);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 21);

    QVERIFY(comeBack());
    QTRY_VERIFY_WITH_TIMEOUT(iolb_board_isconnected(Card) != 0, 60000);
    QCOMPARE(iolb_board_pulser_terminate(Card, port), 0);
    QCOMPARE(iolb_board_pulser_isbusy(Card, port, &busy), 0);
    QCOMPARE(int(busy), 0);
    QCOMPARE(iolb_write_outbit(Card, port, 0), 0);
}

void TestKeldaNet::reconnectAfterServerRestart()
{
    QCOMPARE(openCard(Card), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);
    const quint16 port = board->port();

    board->stopListening();
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(Card), 0, 10000);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 21);
    QCOMPARE(iolb_write_outbit(Card, 20, 1), 21);
    QCOMPARE(iolb_board_pulser_pulse(Card, 0, 1, 1, 1, 1, 1), 21);
    QCOMPARE(iolb_write_delayOff(Card, 18, 1), 21);
    QTest::qWait(1500); // at least one failed attempt in between

    const int before = rec.count();
    QVERIFY(board->listen(port));
    QTRY_VERIFY_WITH_TIMEOUT(iolb_board_isconnected(Card) != 0, 15000);
    QCOMPARE(iolb_board_getcurframeno(Card, nullptr), 0);
    // Resynchronised: a state report arrived and reached the callback.
    QTRY_VERIFY_WITH_TIMEOUT(rec.count() > before, 5000);
    QCOMPARE(iolb_write_outbit(Card, 20, 1), 0);
    QVERIFY(board->output(20));
    QCOMPARE(iolb_write_outbit(Card, 20, 0), 0);
    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
}

// A card still starting drops the resynchronise request of a reconnect; the
// heartbeats keep the link alive, so only a repeated request brings the
// callback back.
void TestKeldaNet::resyncRepeatedAfterReconnect()
{
    LossyRelay relay(board->port());
    QCOMPARE(iolb_board_open(relay.address().c_str(), Card), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);

    relay.dropOnNextConnection(16);
    relay.cut();
    // The next attempt comes a second after the drop.
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(Card), 0, 5000);
    const int before = rec.count();
    QTRY_VERIFY_WITH_TIMEOUT(rec.count() > before, 10000);
    QVERIFY(iolb_board_isconnected(Card) != 0);
    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
}

void TestKeldaNet::sixteenCardsAtOnce()
{
    for (unsigned short c = 0; c < 16; ++c)
        QCOMPARE(openCard(c), 0);
    std::vector<CallbackRecorder> recs(16);
    const auto closeCards = closeCardsAtExit();
    for (unsigned short c = 0; c < 16; ++c)
        QCOMPARE(iolb_board_setcallback(c, &CallbackRecorder::callback, &recs[c]), 0);

    // Every card from its own thread at the same time, each on its own line.
    // Sixteen hosts each asking again every 100 ms can keep a virtual board
    // on a busy machine from confirming within the library's second: a write
    // that timed out (15) is asked again. Any other failure, a write never
    // confirmed, or a confirmed level that reads back wrong counts.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned short c = 0; c < 16; ++c) {
        threads.emplace_back([c, &failures] {
            const unsigned short line = 16 + c;
            for (int i = 0; i < 10; ++i) {
                const int level = (i & 1) ? 0 : 1;
                int status = 15;
                for (int attempt = 0; attempt < 50 && status == 15; ++attempt)
                    status = iolb_write_outbit(c, line, level);
                if (status != 0)
                    ++failures;
                else if (iolb_read_outbit(c, line) != level)
                    ++failures;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(board->outputs() >> 16, 0u);
    for (unsigned short c = 0; c < 16; ++c) {
        QVERIFY(iolb_board_isconnected(c) != 0);
        QVERIFY(recs[c].count() > 0);
        QVERIFY(recs[c].find([c](const auto &call) { return call.comno == c; }));
    }
    for (unsigned short c = 0; c < 16; ++c)
        QCOMPARE(iolb_board_close(c), 0);
}

void TestKeldaNet::openAgain_data()
{
    QTest::addColumn<QString>("again");
    QTest::addColumn<int>("expected");
    // "relay" and "board" stand for the two addresses of the running test.
    QTest::newRow("same address") << QStringLiteral("relay") << 0;
    QTest::newRow("another card") << QStringLiteral("board") << 6;
    QTest::newRow("another host, same port") << QStringLiteral("127.0.0.2:relayport") << 6;
    QTest::newRow("not an address") << QStringLiteral("board:8088") << 6;
    QTest::newRow("empty") << QString() << 6;
}

// Opening a number that is open leaves its card as it is: the same link, the
// same callback, no new connection; at the same address it counts as opened.
void TestKeldaNet::openAgain()
{
    QFETCH(QString, again);
    QFETCH(int, expected);
    LossyRelay relay(board->port());
    QCOMPARE(iolb_board_open(relay.address().c_str(), Card), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(Card, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(Card, 22, 1), 0);
    QCOMPARE(relay.connections(), 1);

    if (again == QLatin1String("relay"))
        again = QString::fromStdString(relay.address());
    else if (again == QLatin1String("board"))
        again = QString::fromStdString(board->address());
    again.replace(QLatin1String("relayport"), QString::fromStdString(relay.address()).section(QLatin1Char(':'), 1));
    QCOMPARE(iolb_board_open(again.toUtf8().constData(), Card), expected);
    // A link made anew comes through the relay before its first answer.
    QCOMPARE(relay.connections(), 1);

    QVERIFY(iolb_board_isconnected(Card) != 0);
    QCOMPARE(iolb_read_outbit(Card, 22), 1);
    const std::size_t before = rec.snapshot().size();
    QCOMPARE(iolb_write_outbit(Card, 22, 0), 0);
    QVERIFY(!board->output(22));
    // The callback registered before is still the card's.
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return !(c.output & (1u << 22)); }, before), 10000);
    QCOMPARE(relay.connections(), 1);
    QCOMPARE(iolb_board_setcallback(Card, nullptr, nullptr), 0);
}

// Two threads open the same card at the same address while the first open
// still waits for the card (the card drops its first request): one link, and
// both are told it is open.
void TestKeldaNet::openAgainWhileOpening()
{
    LossyRelay relay(board->port());
    const auto closeCards = closeCardsAtExit();
    relay.dropOnNextConnection(16);
    const std::string address = relay.address();
    std::atomic<int> first{-1}, second{-1};
    std::thread a([&] { first = iolb_board_open(address.c_str(), Card); });
    std::thread b;
    {
        const auto join = qScopeGuard([&] {
            a.join();
            if (b.joinable())
                b.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(relay.connections() == 1 || first.load() != -1, 10000);
        b = std::thread([&] { second = iolb_board_open(address.c_str(), Card); });
    }
    QCOMPARE(first.load(), 0);
    QCOMPARE(second.load(), 0);
    QCOMPARE(relay.connections(), 1);
    QVERIFY(iolb_board_isconnected(Card) != 0);
    QCOMPARE(iolb_write_outbit(Card, 23, 1), 0);
    QVERIFY(board->output(23));
    QCOMPARE(iolb_write_outbit(Card, 23, 0), 0);
    QCOMPARE(iolb_board_close(Card), 0);
    QCOMPARE(iolb_board_close(Card), 4);
}

QTEST_GUILESS_MAIN(TestKeldaNet)
#include "tst_keldanet.moc"
