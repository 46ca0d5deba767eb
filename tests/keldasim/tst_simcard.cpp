#include "keldasim/simcard.h"
#include "tests/support/fakeclock.h"

#include <QtTest>

// One card on a fake clock, stepped as the serving loop steps it: whenever
// something is due.

namespace {

class Quiet : public SimCard::Listener
{
public:
    void cardReply(SimCard &, const std::uint8_t *, std::size_t) override {}
    void cardOutput(SimCard &, std::uint8_t, bool) override {}
    void cardRequest(SimCard &, const std::uint8_t *) override {}
};

constexpr std::int64_t HalfPeriodNs = 10000000;
constexpr std::uint32_t Line = 1u << 3;

// Steps the card until nothing is due; returns how often the line changed.
int runDue(SimCard &card, FakeClock &clock)
{
    int changes = 0;
    for (int guard = 0; card.dueNs() <= clock.now && guard < 100000; ++guard) {
        const std::uint32_t before = card.inputs;
        card.step(clock.now, 1 << 16);
        changes += (before ^ card.inputs) & Line ? 1 : 0;
    }
    return changes;
}

} // namespace

class TestSimCard : public QObject
{
    Q_OBJECT

private slots:
    // A square wave that fell behind (the process was stalled) takes up the
    // phase it should have now in one step instead of replaying the edges it
    // missed, and keeps to its grid of edges.
    void stalledToggleSkipsAhead_data()
    {
        QTest::addColumn<int>("count");        // -1: endless
        QTest::addColumn<int>("stallHalves2"); // the stall, in half periods times two
        QTest::addColumn<int>("changes");
        QTest::addColumn<bool>("high");
        QTest::addColumn<int>("nextHalf"); // -1: the wave is over
        QTest::addRow("even number of edges missed") << -1 << 5 << 0 << true << 3;
        QTest::addRow("odd number missed") << -1 << 151 << 1 << false << 76;
        QTest::addRow("one edge missed") << -1 << 3 << 1 << false << 2;
        QTest::addRow("counted wave ends") << 3 << 201 << 1 << false << -1;
        QTest::addRow("counted wave, part done") << 30 << 21 << 0 << true << 11;
    }

    void stalledToggleSkipsAhead()
    {
        QFETCH(int, count);
        QFETCH(int, stallHalves2);
        QFETCH(int, changes);
        QFETCH(bool, high);
        QFETCH(int, nextHalf);
        FakeClock clock;
        Quiet quiet;
        SimCard card(0, CardConfig{}, clock, quiet);
        card.engine.startUp();
        const std::int64_t start = clock.now;
        SimCard::Toggle wave;
        wave.line = 3;
        wave.halfPeriodNs = HalfPeriodNs;
        wave.nextNs = start;
        wave.flipsLeft = count < 0 ? -1 : 2 * count;
        card.toggles.push_back(wave);

        QCOMPARE(runDue(card, clock), 1);
        QCOMPARE(card.inputs, Line);
        clock.now = start + stallHalves2 * HalfPeriodNs / 2;
        QCOMPARE(runDue(card, clock), changes);
        QCOMPARE(bool(card.inputs & Line), high);
        if (nextHalf < 0) {
            QVERIFY(card.toggles.empty());
        } else {
            QCOMPARE(card.toggles.size(), std::size_t(1));
            QCOMPARE(card.toggles.front().nextNs, start + nextHalf * HalfPeriodNs);
        }
        // On time again, one edge per half period.
        if (nextHalf >= 0) {
            clock.now = start + nextHalf * HalfPeriodNs;
            QCOMPARE(runDue(card, clock), 1);
            QCOMPARE(bool(card.inputs & Line), !high);
        }
    }
};

QTEST_GUILESS_MAIN(TestSimCard)
#include "tst_simcard.moc"
