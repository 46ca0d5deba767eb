#include "boardpanel/recorder/recordingsession.h"
#include "shared/recording/reportqueue.h"

#include <QtTest>

#include <memory>

namespace {

// The card a session records: it queues its reports only while it holds the
// session's queue, as the card page's callback does.
struct FakeCard
{
    std::shared_ptr<ReportQueue> attached;
    QVector<GroupLevels> levels{GroupLevels{}};
    int attaches = 0;
    int detaches = 0;
    qint64 now = 1000000;

    RecordingSession::Card hooks()
    {
        RecordingSession::Card card;
        card.attach = [this](const std::shared_ptr<ReportQueue> &queue) {
            attached = queue;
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
        now = timeUs;
        levels[0].outputs = outputs;
        if (attached)
            attached->push(makeCardReport(timeUs, frame, 0, 0, outputs));
    }
};

const TraceLine in0{false, 0};
const TraceLine in1{false, 1};
const TraceLine out2{true, 2};
const TraceLine out3{true, 3};

} // namespace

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
};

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
    card.now = 1003000;
    session.setRecording(false);
    QVERIFY(!session.isRecording());
    QCOMPARE(card.detaches, 1);
    QVERIFY(!card.attached);
    // Both queued before the stop; nothing after it reaches the session.
    QCOMPARE(session.buffer().size(), std::size_t(2));
    QCOMPARE(session.drain().taken, std::size_t(2));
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
    card.report(1003000, outputsAtResume, 2);
    if (!levelsKnown)
        card.levels.clear();
    card.now = 1005000;
    session.setRecording(true);
    QCOMPARE(card.attaches, 2);
    QCOMPARE(session.pauses().size(), std::size_t(1));
    card.levels = {GroupLevels{0, outputsAtResume}};
    card.report(1007000, 0, 3);
    session.drain();
    QCOMPARE(session.pauses().front().fromUs, qint64(1002000));
    QCOMPARE(session.pauses().front().toUs, pauseEnd);
    QCOMPARE(session.buffer().size(), std::size_t(2));
}

void TestRecordingSession::recordedSpan_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<qint64>("lastReport");
    QTest::addColumn<qint64>("to");
    // Started at 1 s; the clock reads 3 s at the end, a stop comes at 2 s.
    QTest::newRow("recording: up to now") << false << qint64(1500000) << qint64(3000000);
    QTest::newRow("stopped: up to the stop") << true << qint64(1500000) << qint64(2000000);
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
    RecordingSession session(card.hooks(), card.clock(), 3);
    QCOMPARE(session.drain().taken, std::size_t(0));
    card.report(1001000, 4, 1);
    card.report(1002000, 0, 2);
    RecordingSession::Intake intake = session.drain();
    QCOMPARE(intake.taken, std::size_t(2));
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
    session.setRecording(false);
    intake = session.drain();
    QCOMPARE(intake.taken, std::size_t(1));
    QCOMPARE(intake.fromUs, qint64(1004000));
    QCOMPARE(session.drain().taken, std::size_t(0));
}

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

void TestRecordingSession::activeLines_data()
{
    QTest::addColumn<GroupLevels>("baseline");
    QTest::addColumn<QVector<GroupLevels>>("reports");
    QTest::addColumn<QVector<TraceLine>>("active");
    const QVector<TraceLine> none;
    QTest::newRow("no reports") << GroupLevels{} << QVector<GroupLevels>{} << none;
    QTest::newRow("one rise") << GroupLevels{} << QVector<GroupLevels>{{0, 4}} << QVector<TraceLine>{out2};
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
    QTest::newRow("while recording") << false;
    QTest::newRow("while stopped") << true;
}

void TestRecordingSession::clearStartsAfresh()
{
    QFETCH(bool, stopped);
    FakeCard card;
    RecordingSession session(card.hooks(), card.clock(), 2);
    for (quint32 frame = 1; frame <= 3; ++frame)
        card.report(1000000 + frame * 1000, frame & 1 ? 4 : 0, frame);
    session.drain();
    QCOMPARE(session.buffer().dropped(), quint64(1));
    card.now = 1500000;
    if (stopped)
        session.setRecording(false);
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
    QCOMPARE(session.pauses().size(), std::size_t(stopped ? 1 : 0));
    if (stopped)
        QCOMPARE(session.pauses().front().fromUs, qint64(2000000));
    QCOMPARE(session.isRecording(), !stopped);
}

QTEST_GUILESS_MAIN(TestRecordingSession)
#include "tst_recordingsession.moc"
