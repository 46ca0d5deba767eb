/*
 * Drives CardHub against FakeHub's simulated cards and checks the observable results: card state,
 * the event stream seen by subscribers, command answers and log lines. The hub is built with the
 * cards, started through startAndWaitUp() or start(), and driven by reports and connection changes
 * made on a FakeCard. Commands go in through submit(), which returns a future or calls back, or
 * through the blocking execute(). Events are read from subscriptions with a bounded buffer. Every
 * wait is capped at HangMs, so a hung hub fails a test instead of stalling it.
 */
#include "gateway/hub/cardhub.h"
#include "platform/api/boarderrortext.h"
#include "platform/core/boardstatus.h"
#include "tests/gateway/fakehub.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(HubCommand)

namespace {

// Ceiling for every wait in this file. It is much longer than any expected delay, so it only comes
// into play when something hangs.
constexpr int HangMs = 30000;

CardHub::Options quickOptions()
{
    return FakeHub::quickOptions();
}

using Rig = FakeHub;

CommandResult await(std::future<CommandResult> &result)
{
    // On timeout this returns status -1 with a text, so the caller's QCOMPARE fails instead of
    // blocking forever on get().
    if (result.wait_for(std::chrono::milliseconds(HangMs)) != std::future_status::ready)
        return {-1, QStringLiteral("no answer")};
    return result.get();
}

// Takes events until done() holds for what was taken so far.
bool collect(HubSubscription &subscription, std::vector<HubEvent> &events,
             const std::function<bool(const std::vector<HubEvent> &)> &done)
{
    // Each poll adds whatever arrived within 10 ms to events, so done() always sees everything
    // collected so far. The result is false if done() still fails after HangMs.
    return QTest::qWaitFor([&] {
        subscription.wait(events, 10);
        return done(events);
    },
                           HangMs);
}

std::vector<HubEvent> reportsOf(const std::vector<HubEvent> &events)
{
    std::vector<HubEvent> reports;
    for (const HubEvent &e : events) {
        if (e.kind == HubEvent::Kind::Report)
            reports.push_back(e);
    }
    return reports;
}

} // namespace

class TestCardHub : public QObject
{
    Q_OBJECT

private slots:
    void lineNames_data();
    void lineNames();
    void reportsBecomeStateAndEvents();
    void frameGaps_data();
    void frameGaps();
    void absentCardIsDialledAgain_data();
    void absentCardIsDialledAgain();
    void linkDropsAndReturns();
    void reportsWhileOpeningKeepTheLinkUp();
    void writeAnsweredOnceReadsShowIt();
    void confirmedWriteWithoutItsReportStillAnswered();
    void refusedWithoutReachingTheCard_data();
    void refusedWithoutReachingTheCard();
    void cardFailureIsTheAnswer_data();
    void cardFailureIsTheAnswer();
    void writeLinesSwitchesChangedLinesInTurn_data();
    void writeLinesSwitchesChangedLinesInTurn();
    void slowCardHoldsUpOnlyItsOwnCommands();
    void commandQueueIsBounded();
    void executedAndQueuedCommandsTakeTurns();
    void slowFrontLosesItsOldestEventsAlone();
    void generatorsFollowTheCard();
    void cardsByNameAndUnit();
};

void TestCardHub::lineNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("output");
    QTest::addColumn<int>("line");
    QTest::newRow("in0") << "in0" << true << false << 0;
    QTest::newRow("out31") << "out31" << true << true << 31;
    QTest::newRow("in159") << "in159" << true << false << 159;
    QTest::newRow("leading zero") << "in03" << false << false << 0;
    QTest::newRow("no number") << "out" << false << false << 0;
    QTest::newRow("sign") << "out+1" << false << false << 0;
    QTest::newRow("negative") << "in-1" << false << false << 0;
    QTest::newRow("space") << "in 3" << false << false << 0;
    QTest::newRow("upper case") << "IN3" << false << false << 0;
    QTest::newRow("trailing text") << "out5x" << false << false << 0;
    QTest::newRow("too long") << "in123456" << false << false << 0;
}

void TestCardHub::lineNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QFETCH(bool, output);
    QFETCH(int, line);
    // Both outputs start out wrong (the inverted flag and -1), so a parse that reports success
    // without setting them is caught.
    bool parsedOutput = !output;
    int parsedLine = -1;
    QCOMPARE(LineName::parse(name, parsedOutput, parsedLine), valid);
    if (!valid)
        return;
    QCOMPARE(parsedOutput, output);
    QCOMPARE(parsedLine, line);
    // Valid names must also come back out of the formatter unchanged, so parsing and formatting
    // round-trip.
    QCOMPARE(output ? LineName::output(line) : LineName::input(line), name);
}

void TestCardHub::reportsBecomeStateAndEvents()
{
    // One card with two groups of lines. The third argument sets the group count, as the state
    // check below shows.
    Rig rig(1, quickOptions(), 2);
    auto events = rig.hub->subscribe(1000);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    QVERIFY(card.report(1, 1u << 3, 1u << 5));
    QVERIFY(card.report(1, 1u << 3 | 1u << 4, 1u << 5));

    std::vector<HubEvent> got;
    QVERIFY(collect(*events, got, [](const std::vector<HubEvent> &e) { return reportsOf(e).size() >= 3; }));
    QCOMPARE(got.front().kind, HubEvent::Kind::Link);
    QVERIFY(got.front().linkUp);
    const auto reports = reportsOf(got);
    // Three reports, because the open's own report of group 0 comes before the two sent here. The
    // report counter below includes it too.
    QCOMPARE(reports.size(), std::size_t(3));
    // The report answering the open, then the two of group 1.
    QCOMPARE(int(reports[0].report.group), 0);
    QCOMPARE(int(reports[1].report.group), 1);
    QCOMPARE(reports[1].changedLines(), QStringList({"in35", "out37"}));
    QCOMPARE(reports[2].changedLines(), QStringList({"in36"}));
    // inputsBefore holds the group's inputs from the previous report, so a subscriber can work out
    // the changes without keeping its own copy.
    QCOMPARE(reports[2].inputsBefore, 1u << 3);
    QCOMPARE(reports[2].report.inputs, 1u << 3 | 1u << 4);
    QVERIFY(reports[1].report.timeUs > 0);
    QVERIFY(reports[2].report.timeUs >= reports[1].report.timeUs);

    const CardState state = rig.hub->state(0);
    QCOMPARE(state.groups, 2);
    QVERIFY(state.input(35) && state.input(36) && !state.input(3));
    QVERIFY(state.output(37) && !state.output(5));
    QCOMPARE(state.frame, 2);
    QCOMPARE(state.counters.reports, std::uint64_t(3));
    QCOMPARE(state.counters.lastReportUs, reports[2].report.timeUs);
    // Polled rather than read at once, since card type and firmware may arrive after the reports.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).cardType == 7; }, HangMs));
    QCOMPARE(rig.hub->state(0).firmware, 12);
}

void TestCardHub::frameGaps_data()
{
    // -1 in frames: the link drops and comes back there.
    QTest::addColumn<QVector<int>>("frames");
    QTest::addColumn<int>("lost");
    QTest::newRow("in order") << QVector<int>{1, 2, 3} << 0;
    QTest::newRow("one missed") << QVector<int>{1, 3} << 1;
    QTest::newRow("wrap") << QVector<int>{254, 255, 1} << 0;
    // After 254, the hub expects 255 and then 1, since the numbering wraps past 0. When 2 arrives,
    // 255 and 1 are counted as lost.
    QTest::newRow("gap over the wrap") << QVector<int>{254, 2} << 2;
    QTest::newRow("repeated number") << QVector<int>{5, 5, 6} << 0;
    QTest::newRow("counting again after a drop") << QVector<int>{10, -1, 3} << 0;
    // After a reconnect the next number starts the count again, even 0. From 0, the jump to 3
    // loses 1 and 2.
    QTest::newRow("gap after a drop") << QVector<int>{10, -1, 0, 3} << 2;
}

void TestCardHub::frameGaps()
{
    QFETCH(QVector<int>, frames);
    QFETCH(int, lost);
    Rig rig(1);
    auto events = rig.hub->subscribe(1000);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    std::uint64_t lostBefore = 0;
    int sent = 0;
    std::vector<HubEvent> got;
    for (int i = 0; i < frames.size(); ++i) {
        if (frames[i] < 0) {
            card.setConnected(false);
            QVERIFY(QTest::qWaitFor([&] { return !rig.hub->state(0).linkUp; }, HangMs));
            card.setConnected(true);
            QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).linkUp; }, HangMs));
            continue;
        }
        // The inputs value is set to the row index, so that no two reports here carry the same
        // inputs.
        QVERIFY(card.report(0, std::uint32_t(i), 0, frames[i]));
        ++sent;
        if (i == 0) {
            QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).frame == frames[0]; }, HangMs));
            // Sampled once the first frame has landed, so any gap between the open's report and
            // the first frame is left out of the loss count.
            lostBefore = rig.hub->state(0).counters.reportsLost;
        }
    }
    // The open's report, then ours.
    QVERIFY(collect(*events, got, [&](const std::vector<HubEvent> &e) { return int(reportsOf(e).size()) >= 1 + sent; }));
    QCOMPARE(rig.hub->state(0).counters.reportsLost - lostBefore, std::uint64_t(lost));
    int inEvents = 0;
    const auto reports = reportsOf(got);
    // Index 0 is the open's report and index 1 is the first frame, which only sets the baseline.
    // Losses are therefore summed from index 2 on, to match the counter.
    for (std::size_t i = 2; i < reports.size(); ++i)
        inEvents += reports[i].lost;
    QCOMPARE(inEvents, lost);
}

void TestCardHub::absentCardIsDialledAgain_data()
{
    QTest::addColumn<bool>("deviceMissing"); // else the device is made but the card does not answer
    QTest::newRow("card does not answer") << false;
    QTest::newRow("device cannot be made") << true;
}

void TestCardHub::absentCardIsDialledAgain()
{
    QFETCH(bool, deviceMissing);
    Rig rig(2);
    FakeCard &absent = *rig.cards[0];
    if (deviceMissing)
        absent.setCreatable(false);
    else
        absent.setOpenStatus(StatusOpenFailed);
    rig.hub->start();
    // The other card comes up while the absent one keeps failing, so one dead card does not block
    // the rest.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(1).linkUp; }, HangMs));
    // Three attempts show that the hub keeps dialling instead of giving up after the first
    // failure.
    QVERIFY(QTest::qWaitFor([&] { return absent.createAttempts() >= 3; }, HangMs));
    QVERIFY(!rig.hub->state(0).linkUp);
    QVERIFY(!rig.hub->state(0).answered);

    absent.setCreatable(true);
    absent.setOpenStatus(StatusOk);
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).linkUp; }, HangMs));
    QVERIFY(rig.hub->state(0).answered);
    // Said once, however often it was dialled.
    QCOMPARE(rig.logLines(" absent ").size(), 1);
    QVERIFY(rig.logLines(" absent ")[0].startsWith("0.000000 card 0 absent name=card0 address=net:127.0.0.1:8088 status=2"));
    QCOMPARE(rig.logLines("card 0 link name=card0 state=up").size(), 1);
}

void TestCardHub::linkDropsAndReturns()
{
    Rig rig(2);
    auto events = rig.hub->subscribe(1000);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[1];
    card.setConnected(false);
    QVERIFY(QTest::qWaitFor([&] { return !rig.hub->state(1).linkUp; }, HangMs));
    // Only card 1 dropped, and it counted once. Card 0's link is untouched.
    QCOMPARE(rig.hub->state(1).counters.linkDrops, std::uint64_t(1));
    QVERIFY(rig.hub->state(0).linkUp);

    // A write to a card that is away fails at once and is never sent later.
    auto refused = rig.hub->submit(1, HubCommand::write(3, true));
    QCOMPARE(await(refused).status, int(StatusLinkDown));
    card.setConnected(true);
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(1).linkUp; }, HangMs));
    // After reconnecting, the card has still received no calls, so the refused write was not kept
    // for later.
    QVERIFY(card.calls().isEmpty());

    std::vector<HubEvent> got;
    QVERIFY(collect(*events, got, [](const std::vector<HubEvent> &e) {
        int links = 0;
        for (const HubEvent &event : e)
            links += event.kind == HubEvent::Kind::Link && event.card == 1;
        return links >= 3;
    }));
    QList<bool> states;
    for (const HubEvent &e : got) {
        if (e.kind == HubEvent::Kind::Link && e.card == 1)
            states << e.linkUp;
    }
    // The first up event comes from the start before the drop, so the sequence is up, down, up.
    // The log has a matching line for each.
    QCOMPARE(states, QList<bool>({true, false, true}));
    QCOMPARE(rig.logLines("card 1 link").size(), 3);
    QVERIFY(rig.logLines("card 1 link")[1].endsWith("state=down"));
}

void TestCardHub::reportsWhileOpeningKeepTheLinkUp()
{
    Rig rig(1);
    auto events = rig.hub->subscribe(1000);
    FakeCard &card = *rig.cards[0];
    // hold() keeps the card's open from finishing, so the hub is stuck inside the open call.
    card.hold();
    // Let go however the test ends, or the hub would wait for the open.
    const auto letGo = qScopeGuard([&card] { card.release(); });
    rig.hub->start();
    // The card has answered, but the device is still being opened.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).linkUp; }, HangMs));
    const int checks = card.connectionChecks();
    // Three more connection checks while the open is held show that the link stays up, rather than
    // being taken down for want of an answer.
    QVERIFY(QTest::qWaitFor([&] { return card.connectionChecks() >= checks + 3; }, HangMs));
    QVERIFY(rig.hub->state(0).linkUp);
    card.release();
    std::vector<HubEvent> got;
    events->take(got);
    int links = 0;
    for (const HubEvent &e : got)
        links += e.kind == HubEvent::Kind::Link;
    // Exactly one link event and one log line, so the checks during the open did not flap the
    // link.
    QCOMPARE(links, 1);
    QCOMPARE(rig.logLines(" link ").size(), 1);
}

void TestCardHub::writeAnsweredOnceReadsShowIt()
{
    Rig rig(1);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    // With automatic reports off, the card confirms the write but no report follows until the test
    // sends one.
    card.setAutoReport(false);
    std::promise<std::pair<CommandResult, bool>> answered;
    auto answer = answered.get_future();
    rig.hub->submit(0, HubCommand::write(5, true), [&](const CommandResult &r) {
        // The callback reads the hub's state while it runs, to check that the answer is only given
        // once that state already shows the write.
        answered.set_value({r, rig.hub->state(0).output(5)});
    });
    // The card has confirmed, but its report has not reached the hub yet.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).counters.writes == 1; }, HangMs));
    QCOMPARE(card.calls(), QStringList({"writeBit 5 1"}));
    // The write has been counted and sent, but it stays unanswered until a report confirms the new
    // output.
    QVERIFY(answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready);

    QVERIFY(card.report(0, 0, 1u << 5));
    QCOMPARE(answer.wait_for(std::chrono::milliseconds(HangMs)), std::future_status::ready);
    const auto [result, shown] = answer.get();
    QCOMPARE(result.status, 0);
    QCOMPARE(result.text, boardErrorText(0));
    QVERIFY(shown);
    // Logged once the answer has gone.
    QVERIFY(QTest::qWaitFor([&] { return !rig.logLines(" write ").isEmpty(); }, HangMs));
    const QStringList writes = rig.logLines(" write ");
    QCOMPARE(writes.size(), 1);
    QVERIFY(writes[0].contains("command=write out5 on"));
    QVERIFY(writes[0].contains("status=0"));
}

void TestCardHub::confirmedWriteWithoutItsReportStillAnswered()
{
    CardHub::Options options = quickOptions();
    // confirmWaitMs caps how long the hub waits for a confirming report. At 20 ms the unreported
    // write below is answered quickly.
    options.confirmWaitMs = 20;
    Rig rig(1, options);
    QVERIFY(rig.startAndWaitUp());
    rig.cards[0]->setAutoReport(false);
    // The report got lost on its way: the card's confirmation still stands.
    auto result = rig.hub->submit(0, HubCommand::write(7, true));
    QCOMPARE(await(result).status, 0);
}

void TestCardHub::refusedWithoutReachingTheCard_data()
{
    QTest::addColumn<HubCommand>("command");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("linkDown");
    QTest::addColumn<int>("status");
    QTest::newRow("read-only") << HubCommand::write(0, true) << true << false << int(StatusNotSupported);
    QTest::newRow("read-only pulse") << HubCommand::pulse(1, 1, 1, 1, 0, true) << true << false << int(StatusNotSupported);
    QTest::newRow("line past the card") << HubCommand::write(32, true) << false << false << int(StatusBadBitno);
    QTest::newRow("negative line") << HubCommand::write(-1, true) << false << false << int(StatusBadBitno);
    QTest::newRow("lines past the card") << HubCommand::writeLines(30, {true, true, true}) << false << false << int(StatusBadBitno);
    // An empty list of lines is refused with the same status as an out-of-range line.
    QTest::newRow("no lines") << HubCommand::writeLines(0, {}) << false << false << int(StatusBadBitno);
    QTest::newRow("generator 8") << HubCommand::pulse(8, 1, 1, 1, 0, true) << false << false << int(StatusBadPulserPort);
    QTest::newRow("stop generator -1") << HubCommand::pulseStop(-1) << false << false << int(StatusBadPulserPort);
    // Unit 21 is refused, while units 18, 19 and 20 appear in rows that fail on other grounds.
    // Counts of 0 and 10 are refused.
    QTest::newRow("delay unit") << HubCommand::delayOff(21, 1) << false << false << int(StatusBadSecondEvery);
    QTest::newRow("delay count 0") << HubCommand::delayOff(18, 0) << false << false << int(StatusBadSecondEvery);
    QTest::newRow("delay count 10") << HubCommand::delayOff(20, 10) << false << false << int(StatusBadSecondEvery);
    QTest::newRow("link down") << HubCommand::write(0, true) << false << true << int(StatusLinkDown);
}

void TestCardHub::refusedWithoutReachingTheCard()
{
    QFETCH(HubCommand, command);
    QFETCH(bool, readOnly);
    QFETCH(bool, linkDown);
    QFETCH(int, status);
    CardHub::Options options = quickOptions();
    options.readOnly = readOnly;
    Rig rig(1, options);
    QVERIFY(rig.startAndWaitUp());
    if (linkDown) {
        rig.cards[0]->setConnected(false);
        QVERIFY(QTest::qWaitFor([&] { return !rig.hub->state(0).linkUp; }, HangMs));
    }
    auto result = rig.hub->submit(0, command);
    const CommandResult r = await(result);
    QCOMPARE(r.status, status);
    QCOMPARE(r.text, boardErrorText(status));
    // No calls reach the card and the write counter stays at zero, so a refusal is not counted as
    // a write.
    QVERIFY(rig.cards[0]->calls().isEmpty());
    QCOMPARE(rig.hub->state(0).counters.writes, std::uint64_t(0));
}

void TestCardHub::cardFailureIsTheAnswer_data()
{
    QTest::addColumn<HubCommand>("command");
    QTest::addColumn<int>("status");
    QTest::newRow("write times out") << HubCommand::write(1, true) << int(StatusTimeout);
    QTest::newRow("write fails") << HubCommand::writeLines(0, {true}) << int(StatusWriteFailed);
    QTest::newRow("pulse fails") << HubCommand::pulse(3, 10, 5, 5, 0, false) << int(StatusTimeout);
    QTest::newRow("nothing to stop") << HubCommand::pulseStop(3) << int(StatusNoPulser);
    QTest::newRow("delay-off lost") << HubCommand::delayOff(19, 4) << int(StatusWriteFailed);
}

void TestCardHub::cardFailureIsTheAnswer()
{
    QFETCH(HubCommand, command);
    QFETCH(int, status);
    Rig rig(1);
    QVERIFY(rig.startAndWaitUp());
    // From here the fake card answers every command with this status.
    rig.cards[0]->setCommandStatus(status);
    auto result = rig.hub->submit(0, command);
    const CommandResult r = await(result);
    QCOMPARE(r.status, status);
    QCOMPARE(r.text, boardErrorText(status));
    // Exactly one call, so a failed command is not retried.
    QCOMPARE(rig.cards[0]->calls().size(), 1);
    const CardState state = rig.hub->state(0);
    QCOMPARE(state.counters.writes, std::uint64_t(1));
    QCOMPARE(state.counters.failedWrites, std::uint64_t(1));
    // The output word stays 0, so a failed write is not shown as done.
    QCOMPARE(state.outputs[0], 0u);
    // Logged once the answer has gone.
    QVERIFY(QTest::qWaitFor([&] { return !rig.logLines(" write ").isEmpty(); }, HangMs));
    const QStringList writes = rig.logLines(" write ");
    QCOMPARE(writes.size(), 1);
    QVERIFY(writes[0].contains(QStringLiteral("status=%1 text=%2").arg(status).arg(boardErrorText(status))));
}

void TestCardHub::writeLinesSwitchesChangedLinesInTurn_data()
{
    QTest::addColumn<int>("groups");
    QTest::addColumn<quint32>("before"); // outputs of every group
    QTest::addColumn<int>("first");
    QTest::addColumn<QVector<bool>>("levels");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("all change") << 1 << 0u << 0 << QVector<bool>{true, true} << QStringList{"writeBit 0 1", "writeBit 1 1"};
    QTest::newRow("only the changed ones") << 1 << 0x5u << 0 << QVector<bool>{true, true, false, false}
                                           << QStringList{"writeBit 1 1", "writeBit 2 0"};
    QTest::newRow("nothing changes") << 1 << 0x30u << 4 << QVector<bool>{true, true} << QStringList{};
    QTest::newRow("across two groups") << 2 << 0x80000000u << 31 << QVector<bool>{false, true}
                                       << QStringList{"writeBit 31 0", "writeBit 32 1"};
}

void TestCardHub::writeLinesSwitchesChangedLinesInTurn()
{
    QFETCH(int, groups);
    QFETCH(quint32, before);
    QFETCH(int, first);
    QFETCH(QVector<bool>, levels);
    QFETCH(QStringList, calls);
    Rig rig(1, quickOptions(), groups);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    for (int g = 0; g < groups; ++g)
        QVERIFY(card.report(unsigned(g), 0, before));
    // Waiting for the last group's report means every group's before value has been applied before
    // the write is judged.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).outputs[std::size_t(groups - 1)] == before; }, HangMs));
    auto result = rig.hub->submit(0, HubCommand::writeLines(first, std::vector<bool>(levels.begin(), levels.end())));
    QCOMPARE(await(result).status, 0);
    QCOMPARE(card.calls(), calls);
    const CardState state = rig.hub->state(0);
    for (int i = 0; i < levels.size(); ++i)
        QCOMPARE(state.output(first + i), levels[i]);
}

void TestCardHub::slowCardHoldsUpOnlyItsOwnCommands()
{
    Rig rig(2);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &slow = *rig.cards[0];
    slow.hold();
    auto first = rig.hub->submit(0, HubCommand::write(1, true));
    auto second = rig.hub->submit(0, HubCommand::write(2, true));
    // One call made means the first write is inside the held card and the second is queued behind
    // it.
    QVERIFY(QTest::qWaitFor([&] { return slow.calls().size() == 1; }, HangMs));

    auto other = rig.hub->submit(1, HubCommand::write(1, true));
    // Card 1 answers while card 0 is held, so each card runs its commands apart from the others.
    QCOMPARE(await(other).status, 0);
    QVERIFY(rig.hub->state(1).output(1));
    QVERIFY(!rig.hub->state(0).output(1));
    QVERIFY(first.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    QVERIFY(second.wait_for(std::chrono::seconds(0)) != std::future_status::ready);

    slow.release();
    QCOMPARE(await(first).status, 0);
    QCOMPARE(await(second).status, 0);
    QCOMPARE(slow.calls(), QStringList({"writeBit 1 1", "writeBit 2 1"}));
    QCOMPARE(rig.hub->state(0).outputs[0], 0x6u);
}

void TestCardHub::commandQueueIsBounded()
{
    CardHub::Options options = quickOptions();
    options.commandLimit = 2;
    Rig rig(1, options);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    card.hold();
    std::vector<std::future<CommandResult>> results;
    results.push_back(rig.hub->submit(0, HubCommand::write(0, true)));
    // Waiting until the first write is on the card takes it out of the queue. The two writes after
    // it then fill the limit of 2 exactly.
    QVERIFY(QTest::qWaitFor([&] { return card.calls().size() == 1; }, HangMs));
    results.push_back(rig.hub->submit(0, HubCommand::write(1, true)));
    results.push_back(rig.hub->submit(0, HubCommand::write(2, true)));
    auto overflow = rig.hub->submit(0, HubCommand::write(3, true));
    // A full queue gets the same status as a card that is down.
    QCOMPARE(await(overflow).status, int(StatusLinkDown));
    card.release();
    for (auto &r : results)
        QCOMPARE(await(r).status, 0);
    QCOMPARE(rig.hub->state(0).outputs[0], 0x7u);
}

void TestCardHub::executedAndQueuedCommandsTakeTurns()
{
    CardHub::Options options = quickOptions();
    options.commandLimit = 1000;
    Rig rig(1, options);
    QVERIFY(rig.startAndWaitUp());
    constexpr int Threads = 8;
    constexpr int Commands = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Commands; ++i) {
                // Each thread its own line, so every answer can be checked.
                const HubCommand command = HubCommand::write(t, i % 2 == 0);
                // About two thirds of the commands use the blocking execute() and the rest use
                // submit(), so both paths compete for the same card.
                const CommandResult r = (i + t) % 3 ? rig.hub->execute(0, command) : rig.hub->submit(0, command).get();
                // Reading the state right after each answer checks that the hub's view already
                // matches it, for both paths.
                failed += !r.ok() || rig.hub->state(0).output(t) != (i % 2 == 0);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(failed.load(), 0);
    // 8 threads times 40 commands gives 320 calls. None was lost or duplicated.
    QCOMPARE(rig.cards[0]->calls().size(), Threads * Commands);
    // One command at a time on the card, wherever it was carried out.
    QCOMPARE(rig.cards[0]->mostAtOnce(), 1);
}

void TestCardHub::slowFrontLosesItsOldestEventsAlone()
{
    Rig rig(1);
    int notified = 0;
    std::mutex notifyMutex;
    // A buffer of 4 events with a notifier. The notifier may run on a hub thread, so its count is
    // guarded by a mutex.
    auto slow = rig.hub->subscribe(4, [&] {
        std::lock_guard<std::mutex> lock(notifyMutex);
        ++notified;
    });
    auto keen = rig.hub->subscribe(1000);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    for (int i = 1; i <= 10; ++i)
        QVERIFY(card.report(0, std::uint32_t(i), 0));

    std::vector<HubEvent> all;
    // The keen subscriber reads until the last report, inputs 10, arrives, and it should lose
    // nothing.
    QVERIFY(collect(*keen, all, [](const std::vector<HubEvent> &e) { return !e.empty() && e.back().report.inputs == 10; }));
    QCOMPARE(keen->dropped(), std::uint64_t(0));
    std::vector<HubEvent> kept;
    slow->take(kept);
    QCOMPARE(kept.size(), std::size_t(4));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(kept[std::size_t(i)].report.inputs, std::uint32_t(7 + i));
    // Its drop count equals everything the keen one saw minus the four kept. That includes the
    // link event and the open's report.
    QCOMPARE(slow->dropped(), std::uint64_t(all.size() - 4));
    std::lock_guard<std::mutex> lock(notifyMutex);
    QVERIFY(notified >= 1);
}

void TestCardHub::generatorsFollowTheCard()
{
    Rig rig(1);
    QVERIFY(rig.startAndWaitUp());
    FakeCard &card = *rig.cards[0];
    // The test expects the hub to pass the numbers on in order and the final flag as 1 in the
    // second position.
    auto started = rig.hub->submit(0, HubCommand::pulse(2, 65535, 20, 30, 5, true));
    QCOMPARE(await(started).status, 0);
    // Shown as soon as the start is answered.
    QCOMPARE(int(rig.hub->state(0).pulsersBusy), 1 << 2);
    QCOMPARE(card.calls(), QStringList({"pulse 2 1 65535 20 30 5"}));
    // The train ends on the card.
    card.setPulserBusy(2, false);
    // Clearing the busy flag on the card alone is enough to clear the hub's view, so the hub keeps
    // watching the generator after starting it.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).pulsersBusy == 0; }, HangMs));
}

void TestCardHub::cardsByNameAndUnit()
{
    // The hub is never started here, so names, units and locations are already known before any
    // card is reached.
    Rig rig(3);
    QCOMPARE(rig.hub->findCard("card2"), 2);
    QCOMPARE(rig.hub->findCard("card3"), -1);
    // Unit numbers start at 1, so unit 1 is card 0, unit 2 is card 1, and unit 0 matches no card.
    QCOMPARE(rig.hub->findUnit(1), 0);
    QCOMPARE(rig.hub->findUnit(0), -1);
    const QVector<CardSnapshot> all = rig.hub->snapshot();
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[1].info.name, QStringLiteral("card1"));
    QCOMPARE(all[1].info.unit, 2);
    QCOMPARE(all[1].info.location.text(), QStringLiteral("net:127.0.0.1:8089"));
    // The snapshot exists before start, with the link down.
    QVERIFY(!all[1].state.linkUp);
}

QTEST_GUILESS_MAIN(TestCardHub)
#include "tst_cardhub.moc"
