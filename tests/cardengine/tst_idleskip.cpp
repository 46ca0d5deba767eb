#include <QtTest>

#include "cardengine/enginerunner.h"
#include "tests/support/enginetestharness.h"

#include <algorithm>
#include <iterator>
#include <random>

// An engine that sleeps and then skips the passes that only count time must
// end up exactly where the busy loop's passes would have taken it.

using namespace enginetest;
using hostframes::bitRequest;
using hostframes::pulseRequest;
using hostframes::request;
using hostframes::wordRequest;

namespace {

template<typename T, std::size_t N>
bool sameArray(const T (&a)[N], const T (&b)[N])
{
    return std::equal(std::begin(a), std::end(a), std::begin(b));
}

// The name of the first field in which the two states differ, or empty.
// Without countPasses, the number of passes run may differ.
QString difference(const BoardEngine::State &a, const BoardEngine::State &b, bool countPasses = true)
{
#define KELDA_SAME(field)      \
    if (!(a.field == b.field)) \
        return QStringLiteral(#field);
#define KELDA_SAME_ARRAY(field)       \
    if (!sameArray(a.field, b.field)) \
        return QStringLiteral(#field);
    KELDA_SAME(groupCount)
    KELDA_SAME_ARRAY(inputstatus)
    KELDA_SAME_ARRAY(inputstatus_last)
    KELDA_SAME_ARRAY(outputstatus)
    KELDA_SAME_ARRAY(outputstatus_last)
    KELDA_SAME_ARRAY(inLines)
    KELDA_SAME_ARRAY(outLines)
    KELDA_SAME(framenum)
    KELDA_SAME(replyStatus)
    KELDA_SAME(replyTail)
    KELDA_SAME_ARRAY(rx.rxRing)
    KELDA_SAME(rx.rxWrite.load())
    KELDA_SAME(rx.rxRead.load())
    KELDA_SAME(rx.pending())
    KELDA_SAME_ARRAY(rxFrame)
    KELDA_SAME(rxLength)
    KELDA_SAME_ARRAY(txFrame)
    KELDA_SAME(clockOriginNs)
    KELDA_SAME(nextTickNs)
    KELDA_SAME(halfMsTicks)
    KELDA_SAME(msCount)
    KELDA_SAME(lastMs)
    KELDA_SAME(idleMs)
    KELDA_SAME(inScanMs)
    KELDA_SAME(scanDue)
    KELDA_SAME(delayOffTicks)
    KELDA_SAME(delayOffPeriods)
    KELDA_SAME(delayOffSpan)
    KELDA_SAME(delayOffFromNs)
    KELDA_SAME_ARRAY(pgEnable)
    KELDA_SAME_ARRAY(pgPositive)
    KELDA_SAME_ARRAY(pgCount)
    KELDA_SAME_ARRAY(pgTimePositive)
    KELDA_SAME_ARRAY(pgTimeNegative)
    KELDA_SAME_ARRAY(pgTimeFirst)
    KELDA_SAME_ARRAY(pgState)
    KELDA_SAME_ARRAY(pgPositiveDone)
    KELDA_SAME_ARRAY(pgNegativeDone)
    KELDA_SAME_ARRAY(pgPositiveElapsed)
    KELDA_SAME_ARRAY(pgNegativeElapsed)
    KELDA_SAME_ARRAY(pgFirstElapsed)
    if (countPasses) {
        KELDA_SAME(passes.load())
    }
#undef KELDA_SAME
#undef KELDA_SAME_ARRAY
    return QString();
}

bool behind(Harness &h)
{
    return h.clock.now - h.state().clockOriginNs >= h.state().nextTickNs;
}

// The busy loop: one pass after another until the clock is caught up.
void catchUpByPasses(Harness &h)
{
    while (behind(h))
        h.engine.pass();
}

// The sleeping caller: skip what only counts time, run the rest.
void catchUpBySkipping(Harness &h)
{
    for (;;) {
        h.engine.skipIdlePasses();
        if (!behind(h))
            break;
        h.engine.pass();
    }
}

// The same through the runner, with a budget small enough to run out.
void catchUpByRunner(Harness &h)
{
    EngineRunner runner(h.engine);
    while (runner.step(h.clock.now, 3) <= h.clock.now) {
    }
}

Frame randomCommand(std::mt19937 &random)
{
    auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    const auto nonce = std::uint8_t(pick(0, 255));
    switch (pick(0, 11)) {
    case 0:
    case 1:
        return bitRequest(0x01, std::uint32_t(pick(0, 40)), 0, nonce);
    case 2:
    case 3:
        return bitRequest(0x02, std::uint32_t(pick(0, 40)), 0, nonce);
    case 4:
        return wordRequest(std::uint32_t(random()), 0, nonce);
    case 5:
        return request(std::uint8_t(0x12 + pick(0, 2)), nonce, std::uint8_t(pick(0, 4)));
    case 6:
    case 7: {
        static const std::uint16_t counts[] = {0, 1, 2, 3, 5, BoardEngine::EndlessPulses};
        const auto selector = std::uint8_t(pick(0, 1) << 4 | (pick(0, 4) == 0 ? 0x0F : pick(0, 14)));
        return pulseRequest(selector, counts[pick(0, 5)], std::uint16_t(pick(0, 25)), std::uint16_t(pick(0, 25)),
                            std::uint16_t(pick(0, 12)), nonce);
    }
    case 8:
        return request(0x04, nonce);
    case 9:
        return request(0x10, nonce);
    case 10:
        return request(std::uint8_t(0x15 + pick(0, 1)), nonce);
    default:
        return request(0x08, nonce);
    }
}

std::int64_t randomSpan(std::mt19937 &random)
{
    auto pick = [&random](std::int64_t from, std::int64_t to) {
        return std::uniform_int_distribution<std::int64_t>(from, to)(random);
    };
    switch (pick(0, 5)) {
    case 0:
        return pick(0, 3 * BoardEngine::TickNs); // within a tick or two
    case 1:
        return pick(1, 40) * BoardEngine::TickNs; // on the tick grid
    case 2:
        return pick(0, 60 * 1000000); // pulse and scan scale
    case 3:
        return pick(1990, 2010) * 1000000 + pick(-BoardEngine::TickNs, BoardEngine::TickNs); // heartbeat
    case 4:
        return pick(0, 5000) * 1000000; // seconds
    default:
        return pick(100, 700) * 1000000; // switch-off periods
    }
}

} // namespace

class TestIdleSkip : public QObject
{
    Q_OBJECT

private slots:
    void sameStateAsThePasses_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("viaRunner");
        for (unsigned seed = 1; seed <= 24; ++seed) {
            QTest::addRow("seed %u", seed) << seed << false;
            QTest::addRow("seed %u, runner", seed) << seed << true;
        }
    }

    void sameStateAsThePasses()
    {
        QFETCH(unsigned, seed);
        QFETCH(bool, viaRunner);
        std::mt19937 random(seed);
        Harness skipping, passing;
        std::uint64_t skipped = 0;
        for (int step = 0; step < 300; ++step) {
            const int what = std::uniform_int_distribution<int>(0, 9)(random);
            if (what < 3) {
                const Frame frame = randomCommand(random);
                skipping.send(frame);
                passing.send(frame);
            } else if (what < 4) {
                const auto inputs = std::uniform_int_distribution<int>(0, 2)(random) == 0
                                        ? passing.bridge.inputs
                                        : std::uint32_t(random());
                skipping.bridge.inputs = passing.bridge.inputs = inputs;
            } else {
                const std::int64_t span = randomSpan(random);
                skipping.clock.now += span;
                passing.clock.now += span;
                const std::uint64_t before = skipping.state().passes.load();
                if (viaRunner)
                    catchUpByRunner(skipping);
                else
                    catchUpBySkipping(skipping);
                catchUpByPasses(passing);
                skipped += skipping.state().passes.load() - before;
            }
            // The busy loop's next passes, with no tick due: reports of what
            // the last pass changed.
            skipping.passes(2);
            passing.passes(2);

            // The runner also runs the passes due at once, with no tick
            // owed, that the busy loop runs after catching up.
            const QString field = difference(skipping.state(), passing.state(), !viaRunner);
            QVERIFY2(field.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(field)));
            QCOMPARE(skipping.bridge.replies.size(), passing.bridge.replies.size());
            for (std::size_t i = 0; i < passing.bridge.replies.size(); ++i) {
                QVERIFY(skipping.bridge.replies[i].wire == passing.bridge.replies[i].wire);
                QCOMPARE(skipping.bridge.replyMs[i], passing.bridge.replyMs[i]);
            }
            QCOMPARE(skipping.bridge.outputs.size(), passing.bridge.outputs.size());
            for (std::size_t i = 0; i < passing.bridge.outputs.size(); ++i) {
                const OutputEvent &a = skipping.bridge.outputs[i], &b = passing.bridge.outputs[i];
                QVERIFY(a.group == b.group && a.line == b.line && a.high == b.high && a.ms == b.ms);
            }
        }
        // Heartbeats, switch-offs, pulses and input reports all happened,
        // and most of the time was skipped rather than passed.
        QVERIFY(passing.bridge.replies.size() > 50);
        QVERIFY(skipped > passing.state().passes.load() / 2);
    }

    // Stopping at the clock reading of a lagging switch-off: ticks owed from
    // before the request are counted as the passes count them.
    void switchOffStartedWhileBehind()
    {
        Harness skipping, passing;
        for (Harness *h : {&skipping, &passing}) {
            h->clock.now += 700 * BoardEngine::TickNs + 1234;
            h->send(request(0x12, 1, 2)); // 200 ms, asked while 700 ticks behind
            h->clock.now += 150 * 1000000;
        }
        catchUpBySkipping(skipping);
        catchUpByPasses(passing);
        QCOMPARE(difference(skipping.state(), passing.state()), QString());
        // 150 ms after the request: still on, though far more ticks came.
        QCOMPARE(skipping.state().outputstatus[0] & 1u, 1u);
        for (Harness *h : {&skipping, &passing}) {
            h->clock.now += 300 * 1000000;
        }
        catchUpBySkipping(skipping);
        catchUpByPasses(passing);
        QCOMPARE(difference(skipping.state(), passing.state()), QString());
        QCOMPARE(skipping.state().outputstatus[0] & 1u, 0u);
    }

    // The next due time is never after the first pass that does more than
    // count time, and is that pass's time for what the engine schedules.
    void nextDueTime_data()
    {
        QTest::addColumn<int>("setUp");
        QTest::addColumn<std::int64_t>("expectedMs"); // from the set-up, -1: only check not late
        QTest::addRow("heartbeat") << 0 << std::int64_t(2000);
        QTest::addRow("changed input") << 1 << std::int64_t(-1);
        QTest::addRow("pulse prelude") << 2 << std::int64_t(7);
        QTest::addRow("switch-off") << 3 << std::int64_t(-1);
        QTest::addRow("nothing changes for a scan") << 4 << std::int64_t(2000);
    }

    void nextDueTime()
    {
        QFETCH(int, setUp);
        QFETCH(std::int64_t, expectedMs);
        Harness h;
        h.ms(3);
        h.send(request(0x08));
        h.ms(2);
        h.engine.pass();
        switch (setUp) {
        case 1:
            h.bridge.inputs = 1u << 9;
            break;
        case 2:
            h.send(pulseRequest(0x13, 2, 4, 4, 7));
            break;
        case 3:
            h.send(request(0x12, 0, 1));
            break;
        case 4:
            h.bridge.inputs = h.state().inputstatus_last[0];
            break;
        default:
            break;
        }
        h.passes(2);
        const std::int64_t from = h.clock.now;
        const std::size_t replies = h.replyCount(), outputs = h.bridge.outputs.size();
        const std::int64_t due = h.engine.nextDueNs();
        QVERIFY(due > from);
        // Tick by tick, as a busy loop that keeps up.
        while (h.replyCount() == replies && h.bridge.outputs.size() == outputs
               && h.state().inputstatus[0] == h.state().inputstatus_last[0]) {
            const std::int64_t at = h.clock.now;
            h.tick();
            if (h.replyCount() != replies || h.bridge.outputs.size() != outputs
                || h.state().inputstatus[0] != h.state().inputstatus_last[0]) {
                QVERIFY2(h.clock.now >= due, "due time later than the first event");
                if (expectedMs >= 0) {
                    // The event's tick ends the expected span, from the tick grid.
                    QVERIFY(due > at);
                    QVERIFY(due <= h.clock.now);
                }
            }
        }
        if (expectedMs >= 0) {
            const std::int64_t grid = h.state().clockOriginNs + h.state().nextTickNs - BoardEngine::TickNs;
            QCOMPARE(due, grid);
            QVERIFY(due - from <= expectedMs * 1000000 + BoardEngine::TickNs);
            QVERIFY(due - from >= (expectedMs - 6) * 1000000);
        }
    }

    void dueAtOnceWithBytesWaiting()
    {
        Harness h;
        h.feed(request(0x08));
        QCOMPARE(h.engine.nextDueNs(), std::numeric_limits<std::int64_t>::min());
        QCOMPARE(h.engine.skipIdlePasses(), std::uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(TestIdleSkip)
#include "tst_idleskip.moc"
