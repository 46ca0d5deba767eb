// KELDA_PCIE: cards emulated in process, chosen by the configuration file.

#include "tests/platform/callbackrecorder.h"

#include <keldaboard.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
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

QString configFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/KELDA_PCIE.cfg");
}

void writeConfig(const QByteArray &text)
{
    QDir().mkpath(QFileInfo(configFile()).absolutePath());
    QFile f(configFile());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool idle(unsigned short comno, unsigned short port)
{
    unsigned char busy = 1;
    return iolb_board_pulser_isbusy(comno, port, &busy) == 0 && busy == 0;
}

} // namespace

class TestKeldaPcie : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void defaultIsCardZeroAlone();
    void configuredCards_data();
    void configuredCards();
    void addressMustBePcie_data();
    void addressMustBePcie();
    void severalCardsAtOnce();
    void cardsActOnEachOtherFromCallbacks_data();
    void cardsActOnEachOtherFromCallbacks();
    void outputsSurviveReopen();
    void reopenAtOnce();
    void delayedSwitchOff();
    void idleCardsKeepTimeWithoutSpinning();
    void openAgain_data();
    void openAgain();
};

void TestKeldaPcie::initTestCase()
{
    QFile::remove(configFile());
}

void TestKeldaPcie::cleanup()
{
    for (unsigned short c = 0; c < 16; ++c)
        iolb_board_close(c);
    QFile::remove(configFile());
}

void TestKeldaPcie::defaultIsCardZeroAlone()
{
    QVERIFY(!QFile::exists(configFile()));
    QCOMPARE(iolb_board_open("PCIE", 0), 0);
    QCOMPARE(iolb_board_open("PCIE", 0), 0); // still open, as it was
    QCOMPARE(iolb_board_open("PCIE0", 0), 6);
    for (unsigned short c = 1; c < 16; ++c)
        QCOMPARE(iolb_board_open("PCIE", c), 2);
    QCOMPARE(iolb_board_open("PCIE", 16), 1);
    unsigned char firmware = 0, type = 0;
    QCOMPARE(iolb_board_getboardinfo(0, &firmware, &type), 0);
    QCOMPARE(int(type), 7);
    QCOMPARE(int(firmware), 12);
    QVERIFY(iolb_board_isconnected(0) != 0);
    QCOMPARE(iolb_board_getcurframeno(0, nullptr), 0);
    QCOMPARE(iolb_board_close(0), 0);
    QCOMPARE(iolb_board_close(0), 4);
}

void TestKeldaPcie::configuredCards_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QList<int>>("present");
    QTest::newRow("list") << QByteArray("cards = 1, 3, 15\n") << QList<int>{1, 3, 15};
    QTest::newRow("spaces, comments") << QByteArray("# present cards\n  Cards=2 4\n") << QList<int>{2, 4};
    QTest::newRow("empty list") << QByteArray("cards =\n") << QList<int>{};
    QTest::newRow("bad entries skipped") << QByteArray("cards = 0x1, 17, -1, 5, abc\n") << QList<int>{5};
    QTest::newRow("last line counts") << QByteArray("cards = 1\ncards = 6\n") << QList<int>{6};
    QTest::newRow("no cards line") << QByteArray("other = 3\n") << QList<int>{0};
    QTest::newRow("empty file") << QByteArray() << QList<int>{0};
}

void TestKeldaPcie::configuredCards()
{
    QFETCH(QByteArray, config);
    QFETCH(QList<int>, present);
    writeConfig(config);
    for (unsigned short c = 0; c < 16; ++c) {
        const int expected = present.contains(c) ? 0 : 2;
        QCOMPARE(iolb_board_open("PCIE", c), expected);
    }
    for (int c : present)
        QCOMPARE(iolb_board_close(static_cast<unsigned short>(c)), 0);
}

void TestKeldaPcie::addressMustBePcie_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("expected");
    QTest::newRow("PCIE") << QByteArray("PCIE") << 0;
    QTest::newRow("pcie") << QByteArray("pcie") << 0;
    QTest::newRow("PCIE0") << QByteArray("PCIE0") << 2;
    QTest::newRow("network address") << QByteArray("127.0.0.1:8088") << 2;
    QTest::newRow("empty") << QByteArray("") << 2;
}

void TestKeldaPcie::addressMustBePcie()
{
    QFETCH(QByteArray, address);
    QFETCH(int, expected);
    QCOMPARE(iolb_board_open(address.constData(), 0), expected);
}

void TestKeldaPcie::severalCardsAtOnce()
{
    writeConfig("cards = 0, 1, 2, 3\n");
    std::vector<CallbackRecorder> recs(4);
    const auto closeCards = closeCardsAtExit();
    for (unsigned short c = 0; c < 4; ++c) {
        QCOMPARE(iolb_board_open("PCIE", c), 0);
        QCOMPARE(iolb_board_setcallback(c, &CallbackRecorder::callback, &recs[c]), 0);
        for (unsigned short line = 0; line < 32; ++line)
            QCOMPARE(iolb_write_outbit(c, line, 0), 0);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned short c = 0; c < 4; ++c) {
        threads.emplace_back([c, &failures] {
            // Card c switches lines c*8 .. c*8+7 on.
            for (unsigned short line = c * 8; line < c * 8 + 8; ++line)
                if (iolb_write_outbit(c, line, 1) != 0)
                    ++failures;
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(failures.load(), 0);
    // Each card is a card of its own.
    for (unsigned short c = 0; c < 4; ++c) {
        QCOMPARE(iolb_read_outport(c, 0), 0xFFu << (8 * c));
        // The callback follows the confirmation on the library's thread.
        QTRY_VERIFY_WITH_TIMEOUT(recs[c].find([c](const auto &call) {
            return call.comno == c && call.output == (0xFFu << (8 * c));
        }),
                                 5000);
        QVERIFY(!recs[c].find([c](const auto &call) { return call.comno != c; }));
    }

    // A pulse train on one card, a delayed switch-off on another.
    QCOMPARE(iolb_write_outbit(3, 0, 0), 0);
    QCOMPARE(iolb_board_pulser_pulse(2, 1, 1, 2, 10, 10, 0), 0);
    QCOMPARE(iolb_write_delayOff(3, 18, 1), 0);
    unsigned char busy = 0;
    QCOMPARE(iolb_board_pulser_isbusy(2, 1, &busy), 0);
    QCOMPARE(int(busy), 1);
    QCOMPARE(iolb_board_pulser_isbusy(1, 1, &busy), 0);
    QCOMPARE(int(busy), 0);
    QTRY_VERIFY_WITH_TIMEOUT(idle(2, 1), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(recs[3].find([](const auto &call) { return call.output & 1u; }), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(iolb_read_outbit(3, 0), 0, 5000);
    QCOMPARE(iolb_read_outport(2, 0), 0xFFu << 16); // the positive train ends with line 1 off
    QCOMPARE(iolb_board_pulser_terminate(2, 1), 14);
}

void TestKeldaPcie::cardsActOnEachOtherFromCallbacks_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("remove the other's callback") << false;
    QTest::newRow("close the other card") << true;
}

// Each card's callback, while the other's runs too, removes the other's
// callback or closes the other card. Neither may wait for the other.
void TestKeldaPcie::cardsActOnEachOtherFromCallbacks()
{
    QFETCH(bool, close);
    writeConfig("cards = 0, 1\n");
    std::vector<CallbackRecorder> recs(2);
    std::atomic<bool> acted[2] = {};
    std::atomic<int> inside{0}, returned{0};
    // Declared last, so the cards stop calling before the above go.
    const auto closeCards = closeCardsAtExit();
    for (unsigned short c = 0; c < 2; ++c) {
        QCOMPARE(iolb_board_open("PCIE", c), 0);
        QCOMPARE(iolb_write_outbit(c, 3, 0), 0);
        const unsigned short other = 1 - c;
        recs[c].hook = [&, c, other, close](const CallbackRecorder::Call &call) {
            // Only the report of output 3 switched on, once.
            if (!(call.output & 8u) || acted[c].exchange(true))
                return;
            // Both callbacks in progress at once, or as near as five seconds allow.
            ++inside;
            for (int i = 0; i < 500 && inside.load() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (close)
                iolb_board_close(other);
            else
                iolb_board_setcallback(other, nullptr, nullptr);
            ++returned;
        };
        QCOMPARE(iolb_board_setcallback(c, &CallbackRecorder::callback, &recs[c]), 0);
    }
    std::thread first([] { iolb_write_outbit(0, 3, 1); });
    std::thread second([] { iolb_write_outbit(1, 3, 1); });
    first.join();
    second.join();
    QTRY_COMPARE_WITH_TIMEOUT(returned.load(), 2, 15000);
    QCOMPARE(inside.load(), 2);
}

void TestKeldaPcie::outputsSurviveReopen()
{
    QCOMPARE(iolb_board_open("PCIE", 0), 0);
    for (unsigned short line = 0; line < 32; ++line)
        QCOMPARE(iolb_write_outbit(0, line, 0), 0);
    QCOMPARE(iolb_write_outbit(0, 21, 1), 0);
    QCOMPARE(iolb_board_close(0), 0);
    QCOMPARE(iolb_read_outport(0, 0), 0u);
    QCOMPARE(iolb_board_open("PCIE", 0), 0);
    QCOMPARE(iolb_read_outport(0, 0), 1u << 21);
    QCOMPARE(iolb_write_outbit(0, 21, 0), 0);
}

void TestKeldaPcie::reopenAtOnce()
{
    // Regression: a card closed and opened again before the stepping thread
    // had noticed the close was taken for still attached and failed with 2.
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(iolb_board_open("PCIE", 0), 0);
        QCOMPARE(iolb_board_close(0), 0);
    }
}

void TestKeldaPcie::delayedSwitchOff()
{
    QCOMPARE(iolb_board_open("PCIE", 0), 0);
    QCOMPARE(iolb_write_outbit(0, 0, 0), 0);
    QCOMPARE(iolb_write_outbit(0, 1, 0), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(0, &CallbackRecorder::callback, &rec), 0);
    // A pulse of 150 ms on line 1, begun first and timed by the same card's
    // clock: the 200 ms switch-off must end after it, however late the card's
    // thread ran.
    QCOMPARE(iolb_board_pulser_pulse(0, 1, 1, 1, 150, 1, 0), 0);
    QCOMPARE(iolb_write_delayOff(0, 18, 2), 0);
    const auto wentOff = [](unsigned line) {
        return [line](const CallbackRecorder::Call &call) {
            return (call.outputLast >> line & 1u) && !(call.output >> line & 1u);
        };
    };
    QTRY_VERIFY_WITH_TIMEOUT(rec.find(wentOff(0)), 10000);
    QCOMPARE(iolb_read_outbit(0, 0), 0);
    CallbackRecorder::Call pulseEnd{};
    QTRY_VERIFY_WITH_TIMEOUT(rec.find(wentOff(1), 0, &pulseEnd), 10000);
    QVERIFY2(pulseEnd.output & 1u, "line 0 went off before the pulse on line 1 ended");
    // Line 0 on once, then off once.
    int on = 0, off = 0;
    for (const auto &call : rec.snapshot()) {
        on += !(call.outputLast & 1u) && (call.output & 1u) ? 1 : 0;
        off += wentOff(0)(call) ? 1 : 0;
    }
    QCOMPARE(on, 1);
    QCOMPARE(off, 1);
    QCOMPARE(iolb_write_delayOff(0, 21, 2), 5);
}

void TestKeldaPcie::idleCardsKeepTimeWithoutSpinning()
{
    writeConfig("cards = 4, 5, 6, 7\n");
    for (unsigned short c = 4; c < 8; ++c)
        QCOMPARE(iolb_board_open("PCIE", c), 0);
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(3500);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double seconds = wall.elapsed() / 1000.0;
    // Only a reply of the last three seconds, a heartbeat (every 2 s) as no
    // request went out, makes a card count as connected: their clocks ran.
    // A card thread the machine held back answers late, not never.
    for (unsigned short c = 4; c < 8; ++c)
        QTRY_VERIFY_WITH_TIMEOUT(iolb_board_isconnected(c) != 0, 10000);
    // One thread that spun would take a whole core.
    QVERIFY2(cpu < 0.5 * seconds, qPrintable(QStringLiteral("%1 s CPU in %2 s").arg(cpu).arg(seconds)));
}

void TestKeldaPcie::openAgain_data()
{
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<int>("expected");
    QTest::newRow("same address") << QByteArray("PCIE") << 0;
    QTest::newRow("same address, other case") << QByteArray("pcie") << 0;
    QTest::newRow("another address") << QByteArray("PCIE0") << 6;
    QTest::newRow("network address") << QByteArray("127.0.0.1:8088") << 6;
    QTest::newRow("empty") << QByteArray("") << 6;
}

// Opening a number that is open leaves its card as it is: the same link, the
// same callback, the pulse train it runs; at the same address it counts as opened.
void TestKeldaPcie::openAgain()
{
    QFETCH(QByteArray, again);
    QFETCH(int, expected);
    writeConfig("cards = 6\n");
    QCOMPARE(iolb_board_open("PCIE", 6), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(6, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(6, 9, 1), 0);
    // A train far longer than the test: a link made anew would know of none.
    QCOMPARE(iolb_board_pulser_pulse(6, 2, 1, 60000, 1000, 1000, 0), 0);

    QCOMPARE(iolb_board_open(again.constData(), 6), expected);

    QVERIFY(iolb_board_isconnected(6) != 0);
    QCOMPARE(iolb_read_outbit(6, 9), 1);
    unsigned char busy = 0;
    QCOMPARE(iolb_board_pulser_isbusy(6, 2, &busy), 0);
    QCOMPARE(int(busy), 1);
    const std::size_t before = rec.snapshot().size();
    QCOMPARE(iolb_write_outbit(6, 9, 0), 0);
    // The callback registered before is still the card's.
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return c.comno == 6 && !(c.output & (1u << 9)); },
                                      before),
                             10000);
    QCOMPARE(iolb_board_pulser_terminate(6, 2), 0);
    QCOMPARE(iolb_board_setcallback(6, nullptr, nullptr), 0);
}

QTEST_GUILESS_MAIN(TestKeldaPcie)
#include "tst_keldapcie.moc"
