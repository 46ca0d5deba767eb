/*
 * Exercises the MCU engine through its signals. Each test starts and stops an engine, collects the
 * replies it forwards as copies into this thread, and decodes them with the host-side Reply
 * helpers. Start-up reports and heartbeats are told apart by status and frame number, so counting
 * start-up reports shows how many loops ran. Several cases read the shared engine state, its pass
 * counter and receive buffer, which outlive each MCU object. The exit case reruns this executable
 * as a child with an environment variable, and main sends that child to a separate routine instead
 * of the tests.
 */
#include <QtTest>

#include "boardsim/mcu/mcu.h"
#include "tests/support/hostframes.h"

#include <QProcess>

#include <array>
#include <atomic>
#include <thread>

using hostframes::Frame;
using hostframes::Reply;
using hostframes::request;
using hostframes::wordRequest;

namespace {

QByteArray bytesOf(const Frame &f)
{
    return QByteArray(reinterpret_cast<const char *>(f.data()), int(f.size()));
}

Reply replyOf(const QByteArray &b)
{
    return Reply(reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size()));
}

// A start-up report has the full reply size, a good checksum, frame number 0, a status other than
// the heartbeat's 0xFF and a zero parameter.
bool isStartUpReport(const QByteArray &b)
{
    const Reply r = replyOf(b);
    return b.size() == int(ReplyWireSize) && r.checksumOk() && r.framenum() == 0 && r.status() != 0xFF
           && r.param() == 0;
}

// Heartbeats leave the card after two seconds of its own time without a
// report; a busy machine lets the engine spend that in its catch-up passes.
QList<QByteArray> withoutHeartbeats(const QList<QByteArray> &replies)
{
    QList<QByteArray> others;
    for (const QByteArray &b : replies) {
        // Status 0xFF marks a heartbeat; every other reply is kept, in its original order.
        if (replyOf(b).status() != 0xFF)
            others.append(b);
    }
    return others;
}

int countStartUpReports(const QList<QByteArray> &replies)
{
    int n = 0;
    for (const QByteArray &b : replies)
        n += isStartUpReport(b) ? 1 : 0;
    return n;
}

// Child mode: exit from main while the engine runs.
int runExitChild()
{
    MCU *mcu = MCU::instance();
    std::atomic<int> replies(0);
    // Without a context object the lambda runs in the emitting engine thread, hence the atomic
    // counter.
    QObject::connect(mcu, &MCU::SendBuf, [&replies](unsigned char *, uchar) { ++replies; });
    mcu->start();
    QElapsedTimer t;
    t.start();
    while (replies.load() == 0 && t.elapsed() < 10000)
        QThread::msleep(5);
    // The routine returns 0 once a reply has arrived and 3 after 10 s without one. Returning ends
    // main with the engine still running, and the parent test requires that to end normally with
    // code 0.
    return replies.load() > 0 ? 0 : 3;
}

} // namespace

class TestMcu : public QObject
{
    Q_OBJECT

private slots:
    void instanceIsOne();
    void twoStartsOneLoop();
    void stopStartOneReportEach();
    void stopWhenNotRunning();
    void copiesTakenAtEmission();
    void copiesFromEngineThread();
    void noDeliveryAfterContextGone();
    void queuedReceiverReadsItsOwnReply();
    void inputsThroughDirectConnection();
    void stateSurvivesRestart();
    void burstThroughReciveData();
    void stoppedEngineHoldsNoBacklog();
    void destructionStopsThread();
    void exitWhileRunning();

private:
    QList<QByteArray> replies;
    // Clears earlier replies, then gathers the forwarded copies through this thread's event loop;
    // the callers ignore the returned connection.
    QMetaObject::Connection collect(MCU &mcu)
    {
        replies.clear();
        return mcu.forwardReplies(this, [this](const QByteArray &b) { replies.append(b); });
    }
};

void TestMcu::instanceIsOne()
{
    QVERIFY(MCU::instance() != nullptr);
    QCOMPARE(MCU::instance(), MCU::instance());
    QVERIFY(!MCU::instance()->isRunning());
}

void TestMcu::twoStartsOneLoop()
{
    MCU mcu;
    collect(mcu);
    mcu.start();
    mcu.start();
    QVERIFY(mcu.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    QTest::qWait(100);
    mcu.stop();
    QVERIFY(!mcu.isRunning());
    // Gives any late queued replies time to arrive before counting.
    QTest::qWait(50);
    // A second loop would have run its own start-up after the first ended.
    QCOMPARE(countStartUpReports(replies), 1);
}

void TestMcu::stopStartOneReportEach()
{
    MCU mcu;
    collect(mcu);
    for (int run = 1; run <= 3; ++run) {
        mcu.start();
        // Each start must add exactly one start-up report, so after run n the count is n.
        QTRY_COMPARE_WITH_TIMEOUT(countStartUpReports(replies), run, 10000);
        mcu.stop();
    }
    QTest::qWait(50);
    QCOMPARE(countStartUpReports(replies), 3);
}

void TestMcu::stopWhenNotRunning()
{
    MCU mcu;
    mcu.stop();
    QVERIFY(!mcu.isRunning());
    mcu.start();
    mcu.stop();
    mcu.stop();
    QVERIFY(!mcu.isRunning());
}

void TestMcu::copiesTakenAtEmission()
{
    MCU mcu;
    collect(mcu);
    std::array<unsigned char, ReplyWireSize> buf{};
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = uchar(i + 1);
    // Emitted here from the test thread, the signal is forwarded as a copy of the buffer at that
    // moment, so overwriting buf afterwards must not alter the delivered bytes.
    emit mcu.SendBuf(buf.data(), uchar(buf.size()));
    // The engine rewrites its buffer for the next reply at once.
    buf.fill(0xEE);
    emit mcu.SendBuf(buf.data(), uchar(buf.size()));
    buf.fill(0x00);
    QVERIFY(replies.isEmpty()); // delivered through the event loop
    QTRY_COMPARE(replies.size(), 2);
    for (int i = 0; i < int(ReplyWireSize); ++i)
        QCOMPARE(uchar(replies[0][i]), uchar(i + 1));
    QCOMPARE(replies[1], QByteArray(int(ReplyWireSize), char(0xEE)));
}

void TestMcu::copiesFromEngineThread()
{
    MCU mcu;
    collect(mcu);
    const int count = 5000;
    std::thread engineSide([&mcu] {
        std::array<unsigned char, ReplyWireSize> buf{};
        for (int i = 0; i < count; ++i) {
            // Each buffer encodes its index: byte 0 holds the high byte and every other byte the
            // low byte. For example, i = 300 gives 0x01 followed by 0x2C repeated, and both the
            // order and the content of all 5000 copies are checked.
            buf.fill(uchar(i));
            buf[0] = uchar(i >> 8);
            emit mcu.SendBuf(buf.data(), uchar(buf.size()));
        }
        // Overwrites the buffer after the last emission, which none of the copies may reflect.
        buf.fill(0xFF);
    });
    engineSide.join();
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), count, 10000);
    for (int i = 0; i < count; ++i) {
        QByteArray expected(int(ReplyWireSize), char(i & 0xFF));
        expected[0] = char(uchar(i >> 8));
        QCOMPARE(replies[i], expected);
    }
}

void TestMcu::noDeliveryAfterContextGone()
{
    MCU mcu;
    int delivered = 0;
    auto *context = new QObject;
    mcu.forwardReplies(context, [&delivered](const QByteArray &) { ++delivered; });
    unsigned char buf[ReplyWireSize] = {};
    emit mcu.SendBuf(buf, uchar(sizeof buf));
    delete context; // its pending delivery goes with it
    emit mcu.SendBuf(buf, uchar(sizeof buf));
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
    // A null context yields no connection, which converts to false.
    QVERIFY(!mcu.forwardReplies(nullptr, [](const QByteArray &) {}));
}

void TestMcu::queuedReceiverReadsItsOwnReply()
{
    // A queued receiver gets only the pointer and reads it later, after the
    // engine has sent further replies.
    MCU mcu;
    collect(mcu);
    QList<QByteArray> late;
    connect(
        &mcu, &MCU::SendBuf, this, [&late](unsigned char *buf, uchar szbuf) {
            late.append(QByteArray(reinterpret_cast<const char *>(buf), szbuf));
        },
        Qt::QueuedConnection);
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    QByteArray burst;
    const int frames = 600;
    for (int i = 0; i < frames; ++i)
        burst.append(bytesOf(wordRequest(0x20000000u | std::uint32_t(i))));
    late.clear();
    replies.clear();
    mcu.ReciveData(burst);
    // Keep this thread away from its events while the replies pile up.
    const std::uint64_t passesBefore = MCU::engineState().passes.load();
    QElapsedTimer waited;
    waited.start();
    // Waits, without running this thread's events, until the engine has made twice as many passes
    // as there are burst bytes (600 frames of FrameSize bytes). That way the queued slot calls
    // pile up behind many later replies.
    while (MCU::engineState().passes.load() - passesBefore < std::uint64_t(frames) * FrameSize * 2
           && waited.elapsed() < 20000)
        QThread::msleep(5);
    QTRY_COMPARE_WITH_TIMEOUT(withoutHeartbeats(late).size(), frames, 60000);
    mcu.stop();
    late = withoutHeartbeats(late);
    const QList<QByteArray> copies = withoutHeartbeats(replies);
    QCOMPARE(copies.size(), frames);
    for (int i = 0; i < frames; ++i) {
        // Each late read must equal the copy taken at emission, so the buffer a queued receiver
        // points to still holds its own reply.
        QCOMPARE(late[i], copies[i]);
        QCOMPARE(replyOf(late[i]).outputs(), 0x20000000u | std::uint32_t(i));
    }
}

void TestMcu::inputsThroughDirectConnection()
{
    MCU mcu;
    collect(mcu);
    std::atomic<std::uint32_t> inputs(0x00000003u);
    connect(
        &mcu, &MCU::GetInBitLevel, this, [&inputs](uchar group, uchar nBit) {
            // Called directly in the engine thread, so the level comes from an atomic; only group
            // 0 bits 0 to 31 can ever read high.
            return group == 0 && nBit < 32 && (inputs.load() >> nBit & 1u);
        },
        Qt::DirectConnection);
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    // The first reply already carries input bits 0 and 1 set.
    QCOMPARE(replyOf(replies.first()).inputs(), 0x00000003u);
    inputs = 0x00008001u;
    QTRY_VERIFY_WITH_TIMEOUT(replies.size() >= 2 && replyOf(replies.last()).inputs() == 0x00008001u, 10000);
    mcu.stop();
}

void TestMcu::stateSurvivesRestart()
{
    MCU mcu;
    collect(mcu);
    QList<QPair<int, bool>> levels;
    connect(&mcu, &MCU::SetOutBitLevel, this, [&levels](uchar group, uchar nBit, bool bH) {
        if (group == 0)
            levels.append({nBit, bH});
    });
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    mcu.ReciveData(bytesOf(wordRequest(0xA5u)));
    // 0xA5 was requested as the output word; wait until a reply reports it back.
    QTRY_VERIFY_WITH_TIMEOUT(replies.size() >= 2 && replyOf(replies.last()).outputs() == 0xA5u, 10000);
    mcu.stop();
    levels.clear();
    replies.clear();
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    mcu.stop();
    const Reply r = replyOf(replies.first());
    // After the restart the first reply is a fresh start-up report (frame 0) yet still carries the
    // outputs set before the stop.
    QCOMPARE(int(r.framenum()), 0);
    QCOMPARE(r.outputs(), 0xA5u);
    QTRY_COMPARE(levels.size(), 32);
    for (int i = 0; i < 32; ++i) {
        QCOMPARE(levels[i].first, i);
        // On start the engine re-emits all 32 group-0 output levels in bit order, with high
        // meaning the bit is clear. 0xA5 has bit 0 set, so level 0 is low, and bit 1 clear, so
        // level 1 is high.
        QCOMPARE(levels[i].second, !(0xA5u >> i & 1u));
    }
}

void TestMcu::burstThroughReciveData()
{
    MCU mcu;
    collect(mcu);
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    replies.clear();
    // Exactly 64 KiB of requests; each asks for outputs 0x40000000 plus its index, so the answers
    // can be checked in order.
    const int frames = 65536 / int(FrameSize);
    QByteArray burst;
    for (int i = 0; i < frames; ++i)
        burst.append(bytesOf(wordRequest(0x40000000u | std::uint32_t(i), 0, std::uint8_t(i))));
    QCOMPARE(burst.size(), 65536);
    mcu.ReciveData(burst);
    // Carried out slowly (a busy machine, the sanitizers) the burst outlasts
    // the heartbeat's two seconds: only the answers count.
    QTRY_VERIFY_WITH_TIMEOUT(withoutHeartbeats(replies).size() >= frames, 120000);
    mcu.stop();
    const QList<QByteArray> answers = withoutHeartbeats(replies);
    QCOMPARE(answers.size(), frames);
    for (int i = 0; i < frames; ++i) {
        const Reply r = replyOf(answers[i]);
        QVERIFY(r.checksumOk());
        QCOMPARE(r.outputs(), 0x40000000u | std::uint32_t(i));
    }
}

void TestMcu::stoppedEngineHoldsNoBacklog()
{
    // A stopped engine takes nothing in, and what it had not taken in is
    // dropped at the next start: transports must not hold bytes back for it,
    // or they would be carried out after the restart.
    MCU mcu;
    collect(mcu);
    mcu.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    mcu.ReciveData(QByteArray(16 * 1024 * 1024, '\0'));
    mcu.stop();
    // While stopped, the bytes stay in the receive buffer above the limit, yet receiveBacklog
    // reports zero, so a transport gated on it does not hold data back.
    QVERIFY(MCU::engineState().rx.pending() > MCU::ReceiveBacklogLimit);
    QCOMPARE(MCU::receiveBacklog(), std::size_t(0));
    mcu.start();
    // The next start empties the leftover buffer.
    QTRY_COMPARE_WITH_TIMEOUT(MCU::engineState().rx.pending(), std::size_t(0), 10000);
    mcu.stop();
}

void TestMcu::destructionStopsThread()
{
    auto *mcu = new MCU;
    collect(*mcu);
    mcu->start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    const std::uint64_t before = MCU::engineState().passes.load();
    // Passes must advance first, which proves the loop is running before the delete.
    QTRY_VERIFY_WITH_TIMEOUT(MCU::engineState().passes.load() > before, 10000);
    delete mcu;
    const std::uint64_t after = MCU::engineState().passes.load();
    QTest::qWait(100);
    // The pass counter stays frozen after deletion, so the destructor stopped the engine thread.
    QCOMPARE(MCU::engineState().passes.load(), after);

    // The loop is free for the next one.
    MCU next;
    collect(next);
    next.start();
    QTRY_VERIFY_WITH_TIMEOUT(!replies.isEmpty(), 10000);
    next.stop();
}

void TestMcu::exitWhileRunning()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELDA_MCU_EXIT_CHILD", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The child never runs the tests, only the exit routine.
    if (qEnvironmentVariableIsSet("KELDA_MCU_EXIT_CHILD"))
        return runExitChild();
    TestMcu test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mcu.moc"
