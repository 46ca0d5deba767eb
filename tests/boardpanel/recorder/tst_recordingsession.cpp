/*
 * Qt Test cases for RecordingSession, driven through FakeCard, which plays the card page: it gives
 * the session attach and readLevels hooks and a microsecond clock, and pushes reports into the
 * session's queue only while it holds that queue. Each test builds a session on those hooks, moves
 * the fake clock, pushes reports, drains, then checks the buffer, the pause spans, the link events
 * and the recorded span. Reports reach the buffer through drain(), or when a stop or a card close
 * takes in what was queued. The data-driven cases pair each test with a _data function whose rows
 * are read back with QFETCH.
 */
#include "boardpanel/recorder/recordingsession.h"
#include "shared/recording/reportqueue.h"

#include <QtTest>

#include <memory>

namespace {

// The card a session records: it queues its reports only while it holds the
// session's queue, as the card page's callback does.
struct FakeCard
{
    // The queue the session currently lends the card; null while detached, and report() then
    // pushes nothing, as a detached page would.
    std::shared_ptr<ReportQueue> attached;
    // Starts with one default group, so report() can write levels[0]; readLevels hands back a copy
    // of this vector, and an empty vector stands for levels that cannot be read.
    QVector<GroupLevels> levels{GroupLevels{}};
    // attach calls with a queue count here; calls with null count in detaches.
    int attaches = 0;
    int detaches = 0;
    // Fake clock in microseconds; it starts at 1 s, which is why every session here records from
    // 1000000.
    qint64 now = 1000000;

    // The lambdas capture this, so the FakeCard must outlive any session built on these hooks.
    RecordingSession::Card hooks()
    {
        RecordingSession::Card card;
        card.attach = [this](const std::shared_ptr<ReportQueue> &queue) {
            attached = queue;
            // The conditional picks which counter to bump: a non-null queue is an attach, null a
            // detach.
            ++(queue ? attaches : detaches);
        };
        card.readLevels = [this] { return levels; };
        return card;
    }
    RecordingSession::Clock clock()
    {
        return [this] { return now; };
    }
    // A report at timeUs that sets group 0's outputs; the clock moves there.
    void report(qint64 timeUs, quint32 outputs, quint32 frame = 1)
    {
        // The clock moves before the push, so a session reading the clock while taking the report
        // sees the report's own time.
        now = timeUs;
        levels[0].outputs = outputs;
        if (attached)
            attached->push(makeCardReport(timeUs, frame, 0, 0, outputs));
    }
};

// Field two is the bit index within the group: the activeLines rows show out2 following outputs
// value 4 (bit 2), out3 value 8, in0 inputs 1 and in1 inputs 2.
const TraceLine in0{false, 0};
const TraceLine in1{false, 1};
const TraceLine out2{true, 2};
const TraceLine out3{true, 3};

} // namespace

// Registering these types lets QTest::addColumn and QFETCH carry them in the data rows.
Q_DECLARE_METATYPE(GroupLevels)
Q_DECLARE_METATYPE(TraceLine)

class TestRecordingSession : public QObject
{
    Q_OBJECT

private slots:
    void startsRecording();
    void stopKeepsWhatWasQueued();
    void resumeEndsThePause_data();
    void resumeEndsThePause();
    void recordedSpan_data();
    void recordedSpan();
    void drainTellsWhatItTook();
    void exportStartsAtTheFirstKeptReport();
    void activeLines_data();
    void activeLines();
    void endTakesTheQueueBack();
    void clearStartsAfresh_data();
    void clearStartsAfresh();
    void linkLossOpensAPause_data();
    void linkLossOpensAPause();
    void linkReturnEndsThePause_data();
    void linkReturnEndsThePause();
    void resumeWhileTheLinkIsLost();
    void cardClosedEndsTheRecording_data();
    void cardClosedEndsTheRecording();
};

// A new session records at once: it attaches its queue, takes the clock as its origin and the
// card's readable levels as the buffer's baseline.
void TestRecordingSession::startsRecording()
{
    FakeCard card;
    card.levels = {GroupLevels{1, 4}};
    RecordingSession session(card.hooks(), card.clock());
    QVERIFY(session.isRecording());
    QVERIFY(card.attached == session.queue());
    QCOMPARE(session.recordedFrom(), qint64(1000000));
    QCOMPARE(session.buffer().originUs(), qint64(1000000));
    QCOMPARE(session.buffer().baseline(), (QVector<GroupLevels>{GroupLevels{1, 4}}));
    QVERIFY(session.pauses().empty());
}

void TestRecordingSession::stopKeepsWhatWasQueued()
{
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(1001000, 4, 1);
    card.report(1002000, 0, 2);
    // The stop comes 1 ms after the last report; the pause opened below starts at this stop time,
    // not at the last report.
    card.now = 1003000;
    session.setRecording(false);
    QVERIFY(!session.isRecording());
    QCOMPARE(card.detaches, 1);
    QVERIFY(!card.attached);
    // Both queued before the stop; nothing after it reaches the session.
    QCOMPARE(session.buffer().size(), std::size_t(2));
    // The stop already took both reports into the buffer, yet drain still counts them as taken.
    QCOMPARE(session.drain().taken, std::size_t(2));
    // Detached, the card no longer pushes, so this report never reaches the session.
    card.report(1004000, 4, 3);
    QCOMPARE(session.drain().taken, std::size_t(0));
    QCOMPARE(session.pauses().size(), std::size_t(1));
    QCOMPARE(session.pauses().front().fromUs, qint64(1003000));
    QCOMPARE(session.pauses().front().toUs, PauseSpan::Open);
    // A second stop changes nothing.
    session.setRecording(false);
    QCOMPARE(card.detaches, 1);
    QCOMPARE(session.pauses().size(), std::size_t(1));
}

// A resume ends the pause at once only when the levels read at the resume match what was recorded;
// otherwise the pause stays open until the next report.
void TestRecordingSession::resumeEndsThePause_data()
{
    QTest::addColumn<bool>("levelsKnown");
    QTest::addColumn<quint32>("outputsAtResume");
    QTest::addColumn<qint64>("pauseEnd");
    // out2 high at 1.001 s, stopped at 1.002 s, resumed at 1.005 s, the next
    // report at 1.007 s.
    QTest::newRow("levels as recorded") << true << 4u << qint64(1005000);
    QTest::newRow("levels changed meanwhile") << true << 0u << qint64(1007000);
    QTest::newRow("levels not readable") << false << 4u << qint64(1007000);
}

void TestRecordingSession::resumeEndsThePause()
{
    QFETCH(bool, levelsKnown);
    QFETCH(quint32, outputsAtResume);
    QFETCH(qint64, pauseEnd);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(1001000, 4, 1);
    card.now = 1002000;
    session.setRecording(false);
    // Sent while detached: it is not queued and only changes the levels the card will show at the
    // resume.
    card.report(1003000, outputsAtResume, 2);
    if (!levelsKnown)
        card.levels.clear();
    card.now = 1005000;
    session.setRecording(true);
    QCOMPARE(card.attaches, 2);
    QCOMPARE(session.pauses().size(), std::size_t(1));
    // Restores one group, since the unreadable row cleared the vector and report() writes
    // levels[0].
    card.levels = {GroupLevels{0, outputsAtResume}};
    card.report(1007000, 0, 3);
    session.drain();
    QCOMPARE(session.pauses().front().fromUs, qint64(1002000));
    QCOMPARE(session.pauses().front().toUs, pauseEnd);
    // The report from before the stop and the one after the resume; the one sent while stopped is
    // absent.
    QCOMPARE(session.buffer().size(), std::size_t(2));
}

// recordedTo is the clock while recording and the stop time once stopped, but never earlier than
// the latest report held.
void TestRecordingSession::recordedSpan_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<qint64>("lastReport");
    QTest::addColumn<qint64>("to");
    // Started at 1 s; the clock reads 3 s at the end, a stop comes at 2 s.
    QTest::newRow("recording: up to now") << false << qint64(1500000) << qint64(3000000);
    QTest::newRow("stopped: up to the stop") << true << qint64(1500000) << qint64(2000000);
    // A report stamped at 3.5 s, after the clock's 3 s, pushes the end out to the report.
    QTest::newRow("a report stamped after now") << false << qint64(3500000) << qint64(3500000);
}

void TestRecordingSession::recordedSpan()
{
    QFETCH(bool, stop);
    QFETCH(qint64, lastReport);
    QFETCH(qint64, to);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(lastReport, 4);
    session.drain();
    card.now = 2000000;
    if (stop)
        session.setRecording(false);
    card.now = 3000000;
    QCOMPARE(session.recordedFrom(), qint64(1000000));
    QCOMPARE(session.recordedTo(), to);
}

void TestRecordingSession::drainTellsWhatItTook()
{
    FakeCard card;
    // The third argument bounds the buffer: three reports fit, and the fourth drops the oldest,
    // which droppedOld reports.
    RecordingSession session(card.hooks(), card.clock(), 3);
    QCOMPARE(session.drain().taken, std::size_t(0));
    card.report(1001000, 4, 1);
    card.report(1002000, 0, 2);
    RecordingSession::Intake intake = session.drain();
    QCOMPARE(intake.taken, std::size_t(2));
    // fromUs is where the newly taken data begins to matter: the last report held before this
    // drain, or the recording's start if there was none.
    QCOMPARE(intake.fromUs, qint64(1000000)); // the recording's start: nothing before
    QVERIFY(!intake.droppedOld);
    card.report(1003000, 4, 3);
    card.report(1004000, 0, 4);
    intake = session.drain();
    QCOMPARE(intake.taken, std::size_t(2));
    QCOMPARE(intake.fromUs, qint64(1002000)); // from the last report held
    QVERIFY(intake.droppedOld);
    // What a stop took in is told at the next drain.
    card.report(1005000, 4, 5);
    // The stop takes in the queued report at 1.005 s; the next drain reports it as taken, from the
    // report held before it at 1.004 s.
    session.setRecording(false);
    intake = session.drain();
    QCOMPARE(intake.taken, std::size_t(1));
    QCOMPARE(intake.fromUs, qint64(1004000));
    QCOMPARE(session.drain().taken, std::size_t(0));
}

// With room for two, the third report drops the one at 1.001 s; the export then begins at 1.002 s,
// the oldest report still held, and before any drop at the recording's start.
void TestRecordingSession::exportStartsAtTheFirstKeptReport()
{
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock(), 2);
    card.report(1001000, 4, 1);
    card.report(1002000, 0, 2);
    session.drain();
    QCOMPARE(session.exportFrom(), qint64(1000000));
    card.report(1003000, 4, 3);
    session.drain();
    QCOMPARE(session.exportFrom(), qint64(1002000));
}

// A line counts as active only if its level changes at some report, baseline included; staying
// high throughout does not count, and the result keeps the order of the lines passed in.
void TestRecordingSession::activeLines_data()
{
    QTest::addColumn<GroupLevels>("baseline");
    QTest::addColumn<QVector<GroupLevels>>("reports");
    QTest::addColumn<QVector<TraceLine>>("active");
    const QVector<TraceLine> none;
    QTest::newRow("no reports") << GroupLevels{} << QVector<GroupLevels>{} << none;
    QTest::newRow("one rise") << GroupLevels{} << QVector<GroupLevels>{{0, 4}} << QVector<TraceLine>{out2};
    // out2 is high from the baseline on and never changes, while in0 rises at the second report.
    QTest::newRow("high throughout") << GroupLevels{0, 4} << QVector<GroupLevels>{{0, 4}, {1, 4}}
                                     << QVector<TraceLine>{in0};
    QTest::newRow("down and up again") << GroupLevels{2, 8} << QVector<GroupLevels>{{0, 0}, {2, 8}}
                                       << QVector<TraceLine>{in1, out3};
}

void TestRecordingSession::activeLines()
{
    QFETCH(GroupLevels, baseline);
    QFETCH(QVector<GroupLevels>, reports);
    QFETCH(QVector<TraceLine>, active);
    FakeCard card;
    card.levels = {baseline};
    RecordingSession session(card.hooks(), card.clock());
    qint64 t = 1001000;
    for (const GroupLevels &levels : reports)
        session.queue()->push(makeCardReport(t++, 1, 0, levels.inputs, levels.outputs));
    session.drain();
    QCOMPARE(session.activeLines({in0, in1, out2, out3}), active);
}

// end() stops the recording and hands the queue back with one null attach.
void TestRecordingSession::endTakesTheQueueBack()
{
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    session.end();
    QVERIFY(!session.isRecording());
    QVERIFY(!card.attached);
    QCOMPARE(card.detaches, 1);
}

void TestRecordingSession::clearStartsAfresh_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("linkLost");
    QTest::newRow("while recording") << false << false;
    QTest::newRow("while stopped") << true << false;
    QTest::newRow("while the link is lost") << false << true;
}

// A clear resets the buffer's counters, origin and export start to the clock, whichever state the
// session was in.
void TestRecordingSession::clearStartsAfresh()
{
    QFETCH(bool, stopped);
    QFETCH(bool, linkLost);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock(), 2);
    for (quint32 frame = 1; frame <= 3; ++frame)
        card.report(1000000 + frame * 1000, frame & 1 ? 4 : 0, frame);
    session.drain();
    QCOMPARE(session.buffer().dropped(), quint64(1));
    card.now = 1500000;
    if (stopped)
        session.setRecording(false);
    if (linkLost)
        session.setLinkUp(false);
    // Queued before the clear: it sets the levels the new start begins with.
    session.queue()->push(makeCardReport(1600000, 4, 0, 1, 0));
    card.now = 2000000;
    session.clear();
    QCOMPARE(session.recordedFrom(), qint64(2000000));
    QCOMPARE(session.buffer().originUs(), qint64(2000000));
    QCOMPARE(session.buffer().appended(), quint64(0));
    QCOMPARE(session.buffer().dropped(), quint64(0));
    QVERIFY(session.buffer().isEmpty());
    QCOMPARE(session.buffer().baseline(), (QVector<GroupLevels>{GroupLevels{1, 0}}));
    QCOMPARE(session.exportFrom(), qint64(2000000));
    // A pause still in force is not lost but reopened at the new start.
    QCOMPARE(session.pauses().size(), std::size_t(stopped || linkLost ? 1 : 0));
    if (stopped || linkLost) {
        QCOMPARE(session.pauses().front().fromUs, qint64(2000000));
        QCOMPARE(session.pauses().front().toUs, PauseSpan::Open);
    }
    QCOMPARE(session.isRecording(), !stopped);
    // A link still lost is told again from the new start.
    QCOMPARE(session.linkEvents().size(), std::size_t(linkLost ? 1 : 0));
    if (linkLost) {
        QCOMPARE(session.linkEvents().front().kind, LinkEvent::Kind::Lost);
        QCOMPARE(session.linkEvents().front().timeUs, qint64(2000000));
        // The link event's sequence is the count of appended reports, which the clear set back to
        // zero.
        QCOMPARE(session.linkEvents().front().sequence, quint64(0));
    }
}

// The rows fit a pause start at the latest of the last report, the notice less 4 s, the
// recording's start and the end of an earlier pause: for example max(2 s, 13.5 s − 4 s) = 9.5 s,
// and max(2 s, 11 s − 4 s, 9 s) = 9 s.
void TestRecordingSession::linkLossOpensAPause_data()
{
    QTest::addColumn<qint64>("lastReportUs"); // 0: none
    QTest::addColumn<qint64>("pauseToUs");    // a stop at 5 s resumed then; 0: none
    QTest::addColumn<qint64>("noticeUs");
    QTest::addColumn<qint64>("fromUs");
    // Recorded from 1 s.
    QTest::newRow("reports up to the loss: from the last") << qint64(10000000) << qint64(0) << qint64(13500000)
                                                           << qint64(10000000);
    QTest::newRow("a quiet card: the silence before the notice") << qint64(2000000) << qint64(0) << qint64(13500000)
                                                                 << qint64(9500000);
    QTest::newRow("nothing yet: from the start") << qint64(0) << qint64(0) << qint64(3000000) << qint64(1000000);
    QTest::newRow("not inside the pause before") << qint64(2000000) << qint64(9000000) << qint64(11000000)
                                                 << qint64(9000000);
}

void TestRecordingSession::linkLossOpensAPause()
{
    QFETCH(qint64, lastReportUs);
    QFETCH(qint64, pauseToUs);
    QFETCH(qint64, noticeUs);
    QFETCH(qint64, fromUs);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    if (lastReportUs > 0)
        card.report(lastReportUs, 4, 1);
    session.drain();
    if (pauseToUs > 0) {
        card.now = 5000000;
        session.setRecording(false);
        card.now = pauseToUs;
        session.setRecording(true);
        // The stop's pause closed at the resume, since the levels read then still match.
        QCOMPARE(session.pauses().back().toUs, pauseToUs);
    }
    QVERIFY(session.linkUp());
    card.now = noticeUs;
    session.setLinkUp(false);
    QVERIFY(!session.linkUp());
    // A link loss opens a pause of its own but does not stop the recording.
    QVERIFY(session.isRecording());
    const PauseSpan &outage = session.pauses().back();
    QCOMPARE(outage.fromUs, fromUs);
    QCOMPARE(outage.toUs, PauseSpan::Open);
    QCOMPARE(outage.cause, PauseSpan::Cause::LinkLost);
    QCOMPARE(session.linkEvents().size(), std::size_t(1));
    QCOMPARE(session.linkEvents().front().kind, LinkEvent::Kind::Lost);
    QCOMPARE(session.linkEvents().front().timeUs, fromUs);
    // The sequence places the event among the reports: it equals the count appended when the loss
    // is told.
    QCOMPARE(session.linkEvents().front().sequence, session.buffer().appended());
    // Seen again, nothing changes.
    card.now = noticeUs + 1000000;
    session.setLinkUp(false);
    QCOMPARE(session.linkEvents().size(), std::size_t(1));
    QCOMPARE(session.pauses().back().fromUs, fromUs);
}

// The link's return ends the pause at the first report if one came, at the return if the levels
// still match, and otherwise at a later report; a stop meanwhile makes the resume the deciding
// moment instead.
void TestRecordingSession::linkReturnEndsThePause_data()
{
    QTest::addColumn<bool>("reportFirst"); // the card's first report before the return is seen
    QTest::addColumn<quint32>("outputsBack");
    QTest::addColumn<bool>("stopped"); // while the link was lost
    QTest::addColumn<qint64>("endAtReturn");
    QTest::addColumn<qint64>("endAfter"); // after a resume at 14 s and a report at 15 s
    // out2 high from 6 s; the loss seen at 10 s, the return at 12 s.
    QTest::newRow("a report came first") << true << 0u << false << qint64(11000000) << qint64(11000000);
    QTest::newRow("levels as recorded") << false << 4u << false << qint64(12000000) << qint64(12000000);
    QTest::newRow("levels changed, no report yet") << false << 0u << false << PauseSpan::Open << qint64(15000000);
    QTest::newRow("stopped meanwhile") << false << 4u << true << PauseSpan::Open << qint64(14000000);
}

void TestRecordingSession::linkReturnEndsThePause()
{
    QFETCH(bool, reportFirst);
    QFETCH(quint32, outputsBack);
    QFETCH(bool, stopped);
    QFETCH(qint64, endAtReturn);
    QFETCH(qint64, endAfter);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(6000000, 4, 1);
    card.now = 10000000;
    session.setLinkUp(false);
    if (stopped) {
        card.now = 11000000;
        session.setRecording(false);
    }
    if (reportFirst)
        card.report(11000000, outputsBack, 1);
    // What readLevels shows at the return, compared with the recorded out2 high.
    card.levels[0].outputs = outputsBack;
    card.now = 12000000;
    session.setLinkUp(true);
    session.drain();
    QVERIFY(session.linkUp());
    // One pause throughout, also when stopped meanwhile.
    QCOMPARE(session.pauses().size(), std::size_t(1));
    QCOMPARE(session.pauses().front().fromUs, qint64(6000000));
    QCOMPARE(session.pauses().front().cause, PauseSpan::Cause::LinkLost);
    QCOMPARE(session.pauses().front().toUs, endAtReturn);
    QCOMPARE(session.linkEvents().size(), std::size_t(2));
    const LinkEvent &back = session.linkEvents().back();
    QCOMPARE(back.kind, LinkEvent::Kind::Back);
    QCOMPARE(back.timeUs, qint64(12000000));
    // The Back event's sequence is the count appended after this drain, so it sorts after any
    // report taken before it.
    QCOMPARE(back.sequence, session.buffer().appended());

    // The resume at 14 s and the report at 15 s settle pauses left open at the return: matching
    // levels end one at the resume, changed levels at the report.
    card.now = 14000000;
    session.setRecording(true);
    card.report(15000000, outputsBack, 2);
    session.drain();
    QCOMPARE(session.pauses().size(), std::size_t(1));
    QCOMPARE(session.pauses().front().toUs, endAfter);
}

void TestRecordingSession::resumeWhileTheLinkIsLost()
{
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(2000000, 4, 1);
    card.now = 5000000;
    session.setRecording(false);
    card.now = 6000000;
    session.setLinkUp(false);
    // Stopped already: the loss is told, the stop's pause goes on.
    QCOMPARE(session.linkEvents().size(), std::size_t(1));
    QCOMPARE(session.pauses().size(), std::size_t(1));
    // The library still holds the levels recorded, but the card is away.
    card.now = 7000000;
    // Resuming with the card away keeps the pause open and keeps its Stopped cause.
    session.setRecording(true);
    QCOMPARE(session.pauses().front().toUs, PauseSpan::Open);
    QCOMPARE(session.pauses().front().cause, PauseSpan::Cause::Stopped);
    card.now = 8000000;
    // The link's return, with the levels as recorded, ends the pause at the return time.
    session.setLinkUp(true);
    QCOMPARE(session.pauses().front().toUs, qint64(8000000));
}

// A card close ends the recording for good: recordedTo is the close time if recording, the stop
// time if stopped, and the clock no longer moves it.
void TestRecordingSession::cardClosedEndsTheRecording_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<qint64>("to");
    // A stop at 2 s; the card closed at 3 s.
    QTest::newRow("while recording: ends at the close") << false << qint64(3000000);
    QTest::newRow("while stopped: ends at the stop") << true << qint64(2000000);
}

void TestRecordingSession::cardClosedEndsTheRecording()
{
    QFETCH(bool, stopped);
    QFETCH(qint64, to);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock());
    card.report(1500000, 4, 1);
    card.now = 2000000;
    if (stopped)
        session.setRecording(false);
    // The page takes its callback away, then goes.
    card.attached = nullptr;
    card.now = 3000000;
    session.cardClosed();
    QVERIFY(session.isCardClosed());
    QVERIFY(!session.isRecording());
    // The report queued before the close is held without a drain.
    QCOMPARE(session.buffer().size(), std::size_t(1));
    QCOMPARE(session.linkEvents().size(), std::size_t(1));
    QCOMPARE(session.linkEvents().front().kind, LinkEvent::Kind::CardClosed);
    QCOMPARE(session.linkEvents().front().timeUs, qint64(3000000));
    card.now = 9000000;
    QCOMPARE(session.recordedTo(), to);
    // Nothing more: no resume, no clear, no link.
    const int attaches = card.attaches;
    session.setRecording(true);
    session.clear();
    session.setLinkUp(false);
    QCOMPARE(card.attaches, attaches);
    QVERIFY(!session.isRecording());
    QCOMPARE(session.buffer().size(), std::size_t(1));
    QCOMPARE(session.recordedFrom(), qint64(1000000));
    QCOMPARE(session.linkEvents().size(), std::size_t(1));
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestRecordingSession)
#include "tst_recordingsession.moc"
