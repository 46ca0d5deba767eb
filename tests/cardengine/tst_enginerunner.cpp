#include <QtTest>

#include "cardengine/enginerunner.h"
#include "tests/support/enginetestharness.h"

#include <limits>

// The runner as a sleeping caller uses it: run what is owed, then wait for
// the time it returns.

using namespace enginetest;
using hostframes::pulseRequest;
using hostframes::request;

class TestEngineRunner : public QObject
{
    Q_OBJECT

private slots:
    // Passes that do more than count time run one by one, and only as many
    // as the budget allows; the rest is left for the next step.
    void budgetBoundsThePasses_data()
    {
        QTest::addColumn<int>("budget");
        QTest::addColumn<bool>("caughtUp");
        QTest::addRow("none") << 0 << false;
        QTest::addRow("one pass") << 1 << false;
        QTest::addRow("all but the last byte") << 15 << false;
        QTest::addRow("the whole frame") << 16 << true;
        QTest::addRow("more than needed") << 100 << true;
    }

    void budgetBoundsThePasses()
    {
        QFETCH(int, budget);
        QFETCH(bool, caughtUp);
        Harness h;
        EngineRunner runner(h.engine);
        h.feed(request(0x08, 0x31));
        QVERIFY(runner.inputWaiting());
        const std::uint64_t before = h.state().passes.load();

        const std::int64_t due = runner.step(h.clock.now, budget);
        const int ran = int(h.state().passes.load() - before);
        QCOMPARE(ran, std::min(budget, int(FrameSize)));
        QCOMPARE(due > h.clock.now, caughtUp);
        QCOMPARE(runner.inputWaiting(), !caughtUp);
        QCOMPARE(h.replyCount(), std::size_t(caughtUp ? 1 : 0));

        // The next step finishes what was left, and no more.
        QVERIFY(runner.step(h.clock.now, 1000) > h.clock.now);
        QCOMPARE(h.state().passes.load() - before, std::uint64_t(FrameSize));
        QCOMPARE(h.replyCount(), std::size_t(1));
        QCOMPARE(int(h.lastReply().nonce()), 1 + 0x31);
    }

    // The time returned is when the next thing happens: a step just before
    // it does nothing a host could see, a step at it does the thing.
    void returnsWhenTheNextThingHappens_data()
    {
        QTest::addColumn<int>("setUp");
        QTest::addColumn<int>("replies"); // after the step at the due time
        QTest::addColumn<int>("outputs");
        QTest::addRow("heartbeat") << 0 << 1 << 0;
        QTest::addRow("pulse prelude ends") << 1 << 1 << 1;
        QTest::addRow("delayed switch-off") << 2 << 1 << 1;
        QTest::addRow("input changed") << 3 << 1 << 0;
    }

    void returnsWhenTheNextThingHappens()
    {
        QFETCH(int, setUp);
        QFETCH(int, replies);
        QFETCH(int, outputs);
        Harness h;
        EngineRunner runner(h.engine);
        h.ms(3);
        switch (setUp) {
        case 1:
            h.send(pulseRequest(0x12, 2, 4, 4, 7));
            break;
        case 2:
            h.send(request(0x12, 0, 1));
            break;
        case 3:
            h.bridge.inputs = 1u << 4;
            break;
        default:
            break;
        }
        h.passes(2);
        h.clear();

        const std::int64_t due = runner.step(h.clock.now, 1000);
        QVERIFY(due > h.clock.now);
        QCOMPARE(due, h.engine.nextDueNs());

        h.clock.now = due - 1;
        QCOMPARE(runner.step(h.clock.now, 1000), due);
        QCOMPARE(h.replyCount(), std::size_t(0));
        QCOMPARE(h.bridge.outputs.size(), std::size_t(0));

        h.clock.now = due;
        QVERIFY(runner.step(h.clock.now, 1000) > due);
        QCOMPARE(int(h.replyCount()), replies);
        QCOMPARE(int(h.bridge.outputs.size()), outputs);
    }

    // Ten idle seconds: five heartbeats, each from a pass of its own; the
    // twenty thousand ticks in between are skipped.
    void idleTimeIsSkipped()
    {
        Harness h;
        EngineRunner runner(h.engine);
        const std::uint64_t before = h.state().passes.load();
        h.clock.now += std::int64_t(10000) * 1000000;
        QVERIFY(runner.step(h.clock.now, 100) > h.clock.now);
        QCOMPARE(h.replyCount(), std::size_t(5));
        QVERIFY(h.bridge.passesRun <= 10);
        QCOMPARE(h.state().passes.load() - before, std::uint64_t(20000));
        QCOMPARE(h.state().msCount, std::uint32_t(10000));
    }

    // A request after a quiet spell is carried out at its own time: a pulse
    // train it starts keeps its phases, instead of running its whole course
    // while the engine counts the time it slept.
    void requestAfterIdleKeepsItsTime_data()
    {
        QTest::addColumn<int>("idleMs");
        QTest::addRow("none") << 0;
        QTest::addRow("under a heartbeat") << 1000;
        QTest::addRow("a minute") << 60000;
    }

    void requestAfterIdleKeepsItsTime()
    {
        QFETCH(int, idleMs);
        Harness h;
        EngineRunner runner(h.engine);
        runner.step(h.clock.now, 1000);
        h.clock.now += std::int64_t(idleMs) * 1000000;
        const auto train = pulseRequest(0x10, 3, 20, 20, 0); // channel 0, positive
        runner.receive(h.clock.now, train.data(), train.size(), 100000);
        const std::int64_t start = h.clock.now;
        const std::size_t before = h.bridge.outputs.size();
        std::vector<int> edgesMs;
        for (int ms = 0; ms <= 200; ++ms) {
            h.clock.now = start + std::int64_t(ms) * 1000000;
            runner.step(h.clock.now, 100000);
            for (std::size_t i = before + edgesMs.size(); i < h.bridge.outputs.size(); ++i)
                edgesMs.push_back(ms);
        }
        QCOMPARE(int(edgesMs.size()), 6);
        QVERIFY2(edgesMs.front() <= 2, qPrintable(QString::number(edgesMs.front())));
        for (std::size_t i = 1; i < edgesMs.size(); ++i) {
            const int phase = edgesMs[i] - edgesMs[i - 1];
            QVERIFY2(phase >= 19 && phase <= 21, qPrintable(QStringLiteral("edge %1 after %2 ms").arg(i).arg(phase)));
        }
    }

    void nothingOwedRunsNothing()
    {
        Harness h;
        EngineRunner runner(h.engine);
        const std::int64_t due = runner.step(h.clock.now, 1000);
        const std::uint64_t passes = h.state().passes.load();
        QCOMPARE(runner.step(h.clock.now, 1000), due);
        QCOMPARE(runner.step(h.clock.now, 0), due);
        QCOMPARE(h.state().passes.load(), passes);
    }
};

QTEST_GUILESS_MAIN(TestEngineRunner)
#include "tst_enginerunner.moc"
