/*
 * Exercises the card engine through the Harness, which owns a BoardEngine, a clock the test moves
 * by hand and a bridge that records every input line read, output level, reply and taken request.
 * Tests build scrambled request frames with the hostframes helpers and feed them with receive,
 * feed or send. They advance the engine by passes, ticks or milliseconds, then check the recorded
 * replies, the output word and fields of the engine state. Call order matters: state is seeded
 * before startUp on a Harness(false), clear empties the records, and passes alone never move the
 * clock.
 */
#include <QtTest>

#include "tests/support/enginetestharness.h"

#include <atomic>
#include <random>
#include <thread>

using namespace enginetest;
using hostframes::bitRequest;
using hostframes::pulseRequest;
using hostframes::request;
using hostframes::wordRequest;

// Registered with QMetaType so Frame can be a QTest data column.
Q_DECLARE_METATYPE(Frame)

namespace {

// Counts recorded output events on the given line in any group.
int countLevels(const std::vector<OutputEvent> &events, std::uint8_t line)
{
    int n = 0;
    for (const OutputEvent &e : events)
        n += e.line == line ? 1 : 0;
    return n;
}

// Transitions of one output line as (ms, on).
std::vector<std::pair<std::uint32_t, bool>> levelsOf(const std::vector<OutputEvent> &events,
                                                     std::uint8_t line)
{
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const OutputEvent &e : events) {
        // Only group 0 counts; a line is on when its event is low, the same inversion
        // startUpReport checks.
        if (e.group == 0 && e.line == line)
            out.emplace_back(e.ms, !e.high);
    }
    return out;
}

// One command sent to a freshly started engine whose inputs read Inputs, and
// what it leaves. Fields not set: output word 0 before, no reply, no
// SetOutBitLevel signal.
struct CommandRow
{
    // Fixed input word the bridge reports in commands(), so a reply's word at byte 7 can be
    // compared with it.
    static constexpr std::uint32_t Inputs = 0x0000A5A5u;

    CommandRow() = default;
    explicit CommandRow(const Frame &frame)
        : frame(frame)
    {
    }

    CommandRow &outputsBefore(std::uint32_t word)
    {
        before = word;
        return *this;
    }
    // The one reply, by its status; its frame number, parameter byte and
    // the words in bytes 7 to 10 and 11 to 14.
    CommandRow &reply(int replyStatus)
    {
        replies = 1;
        status = replyStatus;
        return *this;
    }
    CommandRow &frameNo(int number)
    {
        framenum = number;
        return *this;
    }
    CommandRow &param(int value)
    {
        replyParam = value;
        return *this;
    }
    CommandRow &words(std::uint32_t at7, std::uint32_t at11)
    {
        word7 = at7;
        word11 = at11;
        return *this;
    }
    CommandRow &outputsAfter(std::uint32_t word)
    {
        after = word;
        return *this;
    }
    CommandRow &levelSignals(int count)
    {
        levels = count;
        return *this;
    }
    // The replyStatus left for the next report.
    CommandRow &pending(int replyStatus)
    {
        statusAfter = replyStatus;
        return *this;
    }

    Frame frame{};
    std::uint32_t before = 0;
    // Either 0 or 1; a row expects at most one reply, set through reply().
    int replies = 0;
    int status = 0;
    // Expected frame number; commands() expects the nonce to be this plus wire byte 5, modulo 256.
    int framenum = 0;
    int replyParam = 0;
    std::uint32_t word7 = 0;
    std::uint32_t word11 = 0;
    // Output word 0 expected after the frame, given whether or not it changed.
    std::uint32_t after = 0;
    int levels = 0;
    // The rows expect 0 once a reply has carried the status, 1 after an unanswered request, and 7
    // or 3 after 0x15 or 0x16.
    int statusAfter = 0;
};

} // namespace

// Registered so CommandRow can be a data column.
Q_DECLARE_METATYPE(CommandRow)

class TestBoardEngine : public QObject
{
    Q_OBJECT

private slots:
    void startUpReport();
    void bytesBeforeStartDropped();
    void slidesAfterGarbage_data();
    void slidesAfterGarbage();
    void backToBackFrames();
    void replyNonceComesFromFrameBuffer();

    void commands_data();
    void commands();
    void requestTakenBeforeItsEffects_data();
    void requestTakenBeforeItsEffects();
    void statusRules_data();
    void statusRules();
    void frameNumberWrapsToOne();
    void replyNonceWraps();

    void heartbeatAfterIdle();
    void heartbeatReset_data();
    void heartbeatReset();
    void heartbeatKeepsPendingStatus();
    void inputSampling_data();
    void inputSampling();

    void delayOff_data();
    void delayOff();
    void delayOffSpanZeroStaysOn();
    void delayOffCancel_data();
    void delayOffCancel();
    void delayOffRestartsWithNewSpan();
    void delayOffAfterStall_data();
    void delayOffAfterStall();
    void delayOffGoesOnAfterRestart();
    void delayOffWhileTheEngineLags();

    void pulseWaveform_data();
    void pulseWaveform();
    void pulseSelector_data();
    void pulseSelector();
    void pulseEndless();
    void pulseTwoChannelsOneReport();
    void pulseStopAll();

    void restartKeepsTiming();
    void msCounterWrap();
    void burst64KiB_data();
    void burst64KiB();
    void producerThread();
};

void TestBoardEngine::startUpReport()
{
    // false leaves the engine stopped, so the bridge inputs and the output word can be seeded
    // before startUp reads them.
    Harness h(false);
    h.bridge.inputs = 0x80000005u;
    h.state().outputstatus[0] = 0x00000100u;
    h.engine.startUp();

    QCOMPARE(h.replyCount(), std::size_t(1));
    const Reply &r = h.lastReply();
    QCOMPARE(r.wire.size(), ReplyWireSize);
    QCOMPARE(int(r.wire.back()), 0);
    QVERIFY(r.checksumOk());
    QVERIFY(r.headerOk());
    QCOMPARE(int(r.framenum()), 0);
    QCOMPARE(int(r.status()), 0);
    QCOMPARE(int(r.param()), 0);
    QCOMPARE(int(r.nonce()), 0);
    QCOMPARE(r.inputs(), 0x80000005u);
    QCOMPARE(r.outputs(), 0x00000100u);

    // 32 lines read in ascending order, 32 outputs reported.
    QCOMPARE(h.bridge.inputLinesAsked.size(), std::size_t(32));
    for (int i = 0; i < 32; ++i)
        QCOMPARE(int(h.bridge.inputLinesAsked[i]), i);
    QCOMPARE(h.bridge.outputs.size(), std::size_t(32));
    for (int i = 0; i < 32; ++i) {
        QCOMPARE(int(h.bridge.outputs[i].line), i);
        QCOMPARE(h.bridge.outputs[i].high, i != 8);
    }

    // Nothing else happens before time moves.
    h.passes(100);
    // Passes without clock movement bring no heartbeat or sample, so the count is still one.
    QCOMPARE(h.replyCount(), std::size_t(1));
}

// Bytes that arrive while the engine is stopped are never answered: a whole request fed before
// startUp or after shutDown gets no reply and leaves no partial frame.
void TestBoardEngine::bytesBeforeStartDropped()
{
    Harness h(false);
    const Frame f = request(0x08);
    h.feed(f);
    h.engine.startUp();
    // clear drops the start-up report from the records, so the count below only covers replies to
    // the frame.
    h.clear();
    h.passes(64);
    QCOMPARE(h.replyCount(), std::size_t(0));
    QCOMPARE(int(h.state().rxLength), 0);

    // After a run has ended bytes are dropped too, and the next start drops
    // whatever got in.
    h.engine.shutDown();
    h.feed(f);
    h.engine.startUp();
    h.clear();
    h.passes(64);
    QCOMPARE(h.replyCount(), std::size_t(0));

    // Bytes still waiting when a run ends, ring and overflow alike.
    std::vector<std::uint8_t> many;
    // A hundred frames go in one receive call; the engine takes one byte a pass, so 40 passes
    // answer two of them and the rest stay waiting.
    for (int i = 0; i < 100; ++i)
        many.insert(many.end(), f.begin(), f.end());
    h.engine.receive(many.data(), many.size());
    h.passes(40);
    QCOMPARE(h.replyCount(), std::size_t(2));
    // Stopping and starting again must discard everything still waiting, so 2000 further passes
    // answer nothing and a later frame is answered as usual.
    h.engine.shutDown();
    h.engine.startUp();
    QCOMPARE(h.state().rx.pending(), std::size_t(0));
    h.clear();
    h.passes(2000);
    QCOMPARE(h.replyCount(), std::size_t(0));

    h.send(f);
    QCOMPARE(h.replyCount(), std::size_t(1));
}

// Different kinds of leading bytes, including header-like ones and half a frame of one repeated
// value; each must be skipped before the real frame is found.
void TestBoardEngine::slidesAfterGarbage_data()
{
    QTest::addColumn<QByteArray>("garbage");
    QTest::newRow("one byte") << QByteArray("\x01", 1);
    QTest::newRow("five bytes") << QByteArray("\x10\x20\x30\x40\x50", 5);
    QTest::newRow("header-like bytes") << QByteArray("\xFA\x5A\x53\xFF", 4);
    QTest::newRow("half a frame") << QByteArray(8, '\x77');
}

// The engine takes one byte a pass and slides one byte on whenever the bytes held do not make a
// frame. A frame after g garbage bytes is therefore answered on pass FrameSize + g, not one
// earlier. The nonce 1 + 0x33 is the frame number, lifted from 0 to 1 by 0x08, plus the 0x33 given
// to request.
void TestBoardEngine::slidesAfterGarbage()
{
    QFETCH(QByteArray, garbage);
    Harness h;
    h.engine.receive(reinterpret_cast<const std::uint8_t *>(garbage.constData()), std::size_t(garbage.size()));
    const Frame f = request(0x08, 0x33);
    h.feed(f);
    // Each garbage byte costs one pass and one slide.
    h.passes(int(FrameSize) + garbage.size() - 1);
    QCOMPARE(h.replyCount(), std::size_t(0));
    h.passes(1);
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), 1);
    QCOMPARE(int(h.lastReply().nonce()), 1 + 0x33);
}

// Twenty frames fed at once are answered one every FrameSize passes, in order, with no pass lost
// between them; 0x07 keeps frame number 0, so each nonce equals the index given to request.
void TestBoardEngine::backToBackFrames()
{
    Harness h;
    const int frames = 20;
    for (int i = 0; i < frames; ++i)
        h.feed(request(0x07, std::uint8_t(i)));
    for (int i = 0; i < frames; ++i) {
        h.passes(int(FrameSize) - 1);
        QCOMPARE(h.replyCount(), std::size_t(i));
        h.passes(1);
        QCOMPARE(h.replyCount(), std::size_t(i + 1));
        QCOMPARE(int(h.lastReply().nonce()), i);
        QCOMPARE(int(h.lastReply().status()), 1);
    }
}

// The reply nonce is read from the engine's frame buffer when the reply is built, not taken from
// the frame that caused it. Six bytes of the next frame put its byte 5 in place, so a heartbeat
// built then carries that byte; once the rest arrives, the frame's own reply carries 0x41.
void TestBoardEngine::replyNonceComesFromFrameBuffer()
{
    Harness h;
    h.send(request(0x07, 0x40));
    QCOMPARE(int(h.lastReply().nonce()), 0x40);

    // Six bytes of the next candidate: its nonce byte is stored, and a
    // heartbeat built now carries it.
    Frame next = request(0x07, 0x41);
    h.engine.receive(next.data(), 6);
    h.passes(6);
    const std::uint8_t storedNonce = next[5];
    h.ms(2000);
    QCOMPARE(h.replyCount(), std::size_t(2));
    QCOMPARE(int(h.lastReply().status()), 0xFF);
    QCOMPARE(int(h.lastReply().nonce()), int(storedNonce));

    h.engine.receive(next.data() + 6, FrameSize - 6);
    h.passes(int(FrameSize) - 6);
    QCOMPARE(h.replyCount(), std::size_t(3));
    QCOMPARE(int(h.lastReply().nonce()), 0x41);
}

// One row per command case, written with CommandRow's chained setters. The bit index is taken
// modulo 32, so 37 acts as 5. A nonzero group byte (the rows use 1, 2, 3 and 255) makes 0x01,
// 0x02, 0x07, 0x08 and 0x11 do nothing but leave status 1. A request that changes nothing gets no
// reply, yet still resends the level or levels it touched.
void TestBoardEngine::commands_data()
{
    QTest::addColumn<CommandRow>("row");
    auto add = [](const char *name, const CommandRow &row) { QTest::newRow(name) << row; };
    const std::uint32_t in = CommandRow::Inputs;

    add("0x01 sets a clear bit", CommandRow(bitRequest(0x01, 5)).reply(1).frameNo(1).words(in, 0x20u).outputsAfter(0x20u).levelSignals(1).pending(0));
    add("0x01 bit 37 is bit 5", CommandRow(bitRequest(0x01, 37)).reply(1).frameNo(1).words(in, 0x20u).outputsAfter(0x20u).levelSignals(1).pending(0));
    // 0xFFFFFFFF modulo 32 is 31, so the word becomes 0x80000000 and the word at byte 11 shows it.
    add("0x01 bit 0xFFFFFFFF is bit 31", CommandRow(bitRequest(0x01, 0xFFFFFFFFu)).reply(1).frameNo(1).words(in, 0x80000000u).outputsAfter(0x80000000u).levelSignals(1).pending(0));
    add("0x01 on a set bit", CommandRow(bitRequest(0x01, 5)).outputsBefore(0x20u).outputsAfter(0x20u).levelSignals(1).pending(1));
    add("0x01 group 1 ignored", CommandRow(bitRequest(0x01, 5, 1)).outputsAfter(0u).pending(1));
    add("0x01 group 255 ignored", CommandRow(bitRequest(0x01, 5, 255)).outputsAfter(0u).pending(1));
    add("0x02 clears a set bit", CommandRow(bitRequest(0x02, 5)).outputsBefore(0x21u).reply(1).frameNo(1).words(in, 0x01u).outputsAfter(0x01u).levelSignals(1).pending(0));
    add("0x02 on a clear bit", CommandRow(bitRequest(0x02, 5)).outputsBefore(0x01u).outputsAfter(0x01u).levelSignals(1).pending(1));
    add("0x02 group 2 ignored", CommandRow(bitRequest(0x02, 5, 2)).outputsBefore(0x21u).outputsAfter(0x21u).pending(1));
    // With no switch-off running, 0x04 answers nothing and leaves the word alone.
    add("0x04 no reply", CommandRow(request(0x04)).outputsBefore(0x01u).outputsAfter(0x01u).pending(1));
    // 0x07 reads the group without counting: frame number 0 stays, and the status it carries is
    // cleared.
    add("0x07 group read, frame 0 kept", CommandRow(request(0x07)).outputsBefore(0x11u).reply(1).frameNo(0).words(in, 0x11u).outputsAfter(0x11u).pending(0));
    add("0x07 group 1 ignored", CommandRow(request(0x07, 0, 1)).outputsBefore(0x11u).outputsAfter(0x11u).pending(1));
    // 0x08 lifts a zero frame number to 1; frameNumberWrapsToOne shows it leaves a nonzero one as
    // it is.
    add("0x08 state report, 0 becomes 1", CommandRow(request(0x08)).outputsBefore(0x11u).reply(1).frameNo(1).words(in, 0x11u).outputsAfter(0x11u).pending(0));
    add("0x08 group 3 ignored", CommandRow(request(0x08, 0, 3)).outputsBefore(0x11u).outputsAfter(0x11u).pending(1));
    // Resynchronise resends all 32 levels from the unchanged word.
    add("0x09 resynchronise", CommandRow(request(0x09)).outputsBefore(0x11u).reply(1).frameNo(1).words(in, 0x11u).outputsAfter(0x11u).levelSignals(32).pending(0));
    // 0x0A answers status 9 with frame number 0, both words all ones and the group byte as
    // parameter, whatever the outputs hold.
    add("0x0A all ones", CommandRow(request(0x0A)).reply(9).frameNo(0).words(0xFFFFFFFFu, 0xFFFFFFFFu).outputsAfter(0u).pending(0));
    add("0x0A names the group", CommandRow(request(0x0A, 0, 5)).reply(9).frameNo(0).param(5).words(0xFFFFFFFFu, 0xFFFFFFFFu).outputsAfter(0u).pending(0));
    // The pulse set-up answers 0x11 with parameter 1 and one flag byte per channel from byte 7 on.
    // Selector 0x12 enables channel 2, so byte 9, the third of bytes 7 to 10, is 1, and the word
    // at byte 7 reads 0x00000100, most significant byte first.
    add("0x0B pulse report", CommandRow(pulseRequest(0x12, 3, 10, 10, 100)).reply(0x11).frameNo(0).param(1).words(0x00000100u, 0u).outputsAfter(0u).pending(0));
    add("0x10 stop all", CommandRow(request(0x10)).outputsBefore(0x11u).reply(1).frameNo(1).words(in, 0x11u).outputsAfter(0x11u).pending(0));
    add("0x11 new word", CommandRow(wordRequest(0x12345678u)).reply(1).frameNo(1).words(in, 0x12345678u).outputsAfter(0x12345678u).levelSignals(32).pending(0));
    add("0x11 same word", CommandRow(wordRequest(0x12345678u)).outputsBefore(0x12345678u).outputsAfter(0x12345678u).levelSignals(32).pending(1));
    add("0x11 group 1 ignored", CommandRow(wordRequest(0xFFu, 1)).outputsAfter(0u).pending(1));
    add("0x12 output 0 on", CommandRow(request(0x12, 0, 3)).reply(1).frameNo(1).words(in, 0x01u).outputsAfter(0x01u).levelSignals(1).pending(0));
    // 0x13 sets output 0 and keeps the other bits: 0x80 becomes 0x81.
    add("0x13 output 0 on", CommandRow(request(0x13, 0, 1)).outputsBefore(0x80u).reply(1).frameNo(1).words(in, 0x81u).outputsAfter(0x81u).levelSignals(1).pending(0));
    add("0x14 output 0 on", CommandRow(request(0x14, 0, 2)).reply(1).frameNo(1).words(in, 0x01u).outputsAfter(0x01u).levelSignals(1).pending(0));
    // 0x15 and 0x16 answer nothing but leave status 7 or 3 for the next report.
    add("0x15 status 7", CommandRow(request(0x15)).outputsAfter(0u).pending(7));
    add("0x16 status 3", CommandRow(request(0x16)).outputsAfter(0u).pending(3));
    // Unknown commands change nothing and leave status 1.
    add("unknown 0x00", CommandRow(request(0x00)).outputsAfter(0u).pending(1));
    add("unknown 0x03", CommandRow(request(0x03)).outputsAfter(0u).pending(1));
    add("unknown 0x17", CommandRow(request(0x17)).outputsAfter(0u).pending(1));
    add("unknown 0xFF", CommandRow(request(0xFF)).outputsAfter(0u).pending(1));

    // Valid checksum, header wrong after unscrambling.
    Frame wrong = bitRequest(0x01, 5);
    UnscrambleRequest(wrong.data());
    wrong[3] = 0xFE;
    ScrambleRequest(wrong.data());
    // Unlike an unknown command, a frame with a wrong header leaves status 0.
    add("wrong header", CommandRow(wrong).outputsAfter(0u).pending(0));
}

// Starts a seeded engine, clears its start-up report and sends one frame. When a reply is
// expected, every field is checked, the nonce being the frame number plus wire byte 5 modulo 256.
// Each level signal must be in group 0, on a line below 32, and high exactly when that bit of the
// final word is clear. The closing passes show that a request yields at most its one reply.
void TestBoardEngine::commands()
{
    QFETCH(CommandRow, row);

    Harness h(false);
    h.bridge.inputs = CommandRow::Inputs;
    h.state().outputstatus[0] = row.before;
    h.engine.startUp();
    h.clear();

    h.send(row.frame);
    QCOMPARE(int(h.replyCount()), row.replies);
    if (row.replies > 0) {
        const Reply &r = h.lastReply();
        QVERIFY(r.checksumOk());
        QVERIFY(r.headerOk());
        QCOMPARE(r.wire.size(), ReplyWireSize);
        QCOMPARE(int(r.status()), row.status);
        QCOMPARE(int(r.framenum()), row.framenum);
        QCOMPARE(int(r.param()), row.replyParam);
        QCOMPARE(r.word(7), row.word7);
        QCOMPARE(r.word(11), row.word11);
        QCOMPARE(int(r.nonce()), (row.framenum + row.frame[5]) & 0xFF);
    }
    QCOMPARE(h.state().outputstatus[0], row.after);
    QCOMPARE(int(h.bridge.outputs.size()), row.levels);
    for (const OutputEvent &e : h.bridge.outputs) {
        QCOMPARE(int(e.group), 0);
        QVERIFY(e.line < 32);
        QCOMPARE(e.high, !(row.after >> e.line & 1u));
    }
    QCOMPARE(int(h.state().replyStatus), row.statusAfter);
    // Nothing more without time passing.
    h.passes(50);
    QCOMPARE(int(h.replyCount()), row.replies);
}

// Each row gives a byte stream, the unscrambled frames the bridge must be told of, in order, and
// the reply and output counts recorded before each. A frame with a wrong header is still taken,
// while the corrupted one is never taken.
void TestBoardEngine::requestTakenBeforeItsEffects_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("taken"); // clear frames the bridge is told of, in order
    QTest::addColumn<QList<int>>("repliesBefore");
    QTest::addColumn<QList<int>>("outputsBefore");
    QTest::addColumn<int>("replies");
    QTest::addColumn<int>("outputs");

    auto wire = [](const Frame &f) { return QByteArray(reinterpret_cast<const char *>(f.data()), int(f.size())); };
    auto clear = [&wire](Frame f) {
        UnscrambleRequest(f.data());
        return wire(f);
    };
    const Frame set = bitRequest(0x01, 5, 0, 0x21);
    const Frame resync = request(0x09, 0x22);
    const Frame mark = request(0x15, 0x23);
    const Frame read = request(0x07, 0x24);
    Frame wrong = request(0x08, 0x25);
    UnscrambleRequest(wrong.data());
    wrong[0] = 0xFB;
    ScrambleRequest(wrong.data());
    Frame corrupt = set;
    // Byte 15 is changed after scrambling, which the row expects to break the checksum.
    ++corrupt[15];

    QTest::newRow("set bit") << wire(set) << QByteArrayList{clear(set)} << QList<int>{0} << QList<int>{0} << 1 << 1;
    QTest::newRow("resynchronise") << wire(resync) << QByteArrayList{clear(resync)} << QList<int>{0} << QList<int>{0} << 1 << 32;
    QTest::newRow("no reply") << wire(mark) << QByteArrayList{clear(mark)} << QList<int>{0} << QList<int>{0} << 0 << 0;
    QTest::newRow("wrong header") << wire(wrong) << QByteArrayList{clear(wrong)} << QList<int>{0} << QList<int>{0} << 0 << 0;
    QTest::newRow("checksum mismatch") << wire(corrupt) << QByteArrayList{} << QList<int>{} << QList<int>{} << 0 << 0;
    // The leading byte costs one slide. The second frame is taken after the first reply, so its
    // replies-before count is 1, while no output has changed yet.
    QTest::newRow("garbage, then two frames") << QByteArray(1, '\x01') + wire(read) + wire(set)
                                              << QByteArrayList{clear(read), clear(set)} << QList<int>{0, 1}
                                              << QList<int>{0, 0} << 2 << 1;
}

// The bridge hears of every frame taken in, as it was read, before any
// signal or reply the frame causes.
void TestBoardEngine::requestTakenBeforeItsEffects()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, taken);
    QFETCH(QList<int>, repliesBefore);
    QFETCH(QList<int>, outputsBefore);
    QFETCH(int, replies);
    QFETCH(int, outputs);

    Harness h;
    h.engine.receive(reinterpret_cast<const std::uint8_t *>(stream.constData()), std::size_t(stream.size()));
    // One pass per byte is enough for the whole stream, garbage included.
    h.passes(stream.size());
    QCOMPARE(int(h.bridge.requests.size()), taken.size());
    for (int i = 0; i < taken.size(); ++i) {
        const RequestEvent &e = h.bridge.requests[std::size_t(i)];
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(e.clear.data()), int(e.clear.size())), taken[i]);
        QCOMPARE(int(e.repliesBefore), repliesBefore[i]);
        QCOMPARE(int(e.outputsBefore), outputsBefore[i]);
    }
    QCOMPARE(int(h.replyCount()), replies);
    QCOMPARE(int(h.bridge.outputs.size()), outputs);
}

// A pending status rides on the next report only and then drops to 0. A request answered in its
// own right reports 1 instead, as the 0x15-then-0x08 row shows.
void TestBoardEngine::statusRules_data()
{
    QTest::addColumn<Frame>("first");
    QTest::addColumn<bool>("secondIsRequest"); // else the second report comes from an input change
    QTest::addColumn<int>("firstReportStatus");
    QTest::addColumn<int>("laterReportStatus");

    QTest::newRow("0x15 then input change") << request(0x15) << false << 0x07 << 0x00;
    QTest::newRow("0x16 then input change") << request(0x16) << false << 0x03 << 0x00;
    QTest::newRow("0x15 then 0x08") << request(0x15) << true << 0x01 << 0x00;
    QTest::newRow("set bit already set, then input change") << bitRequest(0x01, 7) << false << 0x01 << 0x00;
    QTest::newRow("unknown command, then input change") << request(0x42) << false << 0x01 << 0x00;
    Frame wrong = request(0x08);
    UnscrambleRequest(wrong.data());
    wrong[0] = 0xFB;
    ScrambleRequest(wrong.data());
    // A wrong header leaves nothing pending, so even the first report carries 0.
    QTest::newRow("wrong header, then input change") << wrong << false << 0x00 << 0x00;
}

// The word is seeded with bit 7 so that setting bit 7 changes nothing; every first frame here goes
// unanswered.
void TestBoardEngine::statusRules()
{
    QFETCH(Frame, first);
    QFETCH(bool, secondIsRequest);
    QFETCH(int, firstReportStatus);
    QFETCH(int, laterReportStatus);

    Harness h(false);
    h.state().outputstatus[0] = 0x80u;
    h.engine.startUp();
    h.clear();
    h.send(first);
    QCOMPARE(h.replyCount(), std::size_t(0));
    if (secondIsRequest) {
        h.send(request(0x08));
    } else {
        // A flipped input line brings a change report within 6 ms.
        h.bridge.inputs ^= 0x4u;
        h.ms(6);
    }
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), firstReportStatus);

    h.bridge.inputs ^= 0x8u;
    h.ms(6);
    QCOMPARE(h.replyCount(), std::size_t(2));
    QCOMPARE(int(h.lastReply().status()), laterReportStatus);
}

// Each 0x11 sends a new word, so every one is answered and counted. The number runs from 1 to 255
// and then wraps to 1, never 0: reply 255 (index 254) carries 255 and the next carries 1. After
// 258 counted replies it stands at 3, and 0x08, 0x07, 0x0A, a pulse set-up and a heartbeat all
// leave it there.
void TestBoardEngine::frameNumberWrapsToOne()
{
    Harness h;
    std::vector<int> numbers;
    for (int i = 0; i < 258; ++i) {
        h.send(wordRequest(std::uint32_t(i + 1)));
        numbers.push_back(h.lastReply().framenum());
    }
    QCOMPARE(numbers[0], 1);
    QCOMPARE(numbers[253], 254);
    QCOMPARE(numbers[254], 255);
    QCOMPARE(numbers[255], 1);
    QCOMPARE(numbers[256], 2);

    // Uncounted reports and the others keep the number.
    h.send(request(0x08));
    QCOMPARE(int(h.lastReply().framenum()), 3);
    h.send(request(0x07));
    QCOMPARE(int(h.lastReply().framenum()), 3);
    h.send(request(0x0A));
    QCOMPARE(int(h.lastReply().framenum()), 3);
    h.send(pulseRequest(0x00, 0, 0, 0, 0));
    QCOMPARE(int(h.lastReply().framenum()), 3);
    h.ms(2000);
    QCOMPARE(int(h.lastReply().status()), 0xFF);
    QCOMPARE(int(h.lastReply().framenum()), 3);
}

// Frame number 0xEF rises to 0xF0 on a counted change; adding nonce byte 0x20 gives 0x110, which
// one byte keeps as 0x10.
void TestBoardEngine::replyNonceWraps()
{
    Harness h;
    h.state().framenum = 0xEF;
    h.send(bitRequest(0x01, 1, 0, 0x20));
    QCOMPARE(int(h.lastReply().framenum()), 0xF0);
    QCOMPARE(int(h.lastReply().nonce()), 0x10);
    QCOMPARE(int(h.lastReply().wire[4]), 0x10); // the nonce travels in clear
}

// With nothing sent, a heartbeat comes at exactly 2000 ms and every 2000 ms after that: status
// 0xFF, frame number still 0, clear bytes 6 to 14 zero. replyMs holds the millisecond count at
// each reply.
void TestBoardEngine::heartbeatAfterIdle()
{
    Harness h;
    h.ms(1999);
    QCOMPARE(h.replyCount(), std::size_t(0));
    h.ms(1);
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(h.bridge.replyMs.back(), 2000u);
    const Reply &r = h.lastReply();
    QVERIFY(r.checksumOk());
    QCOMPARE(int(r.status()), 0xFF);
    QCOMPARE(int(r.framenum()), 0);
    for (int i = 6; i < 15; ++i)
        QCOMPARE(int(r.clear[i]), 0);
    h.ms(2000);
    QCOMPARE(h.replyCount(), std::size_t(2));
    QCOMPARE(h.bridge.replyMs.back(), 4000u);
}

// Change reports and pulse set-ups restart the idle time. The other replies (group read, state
// report, resynchronise, 0x0A, stop-all) and the silent 0x15 do not.
void TestBoardEngine::heartbeatReset_data()
{
    QTest::addColumn<Frame>("frame");
    QTest::addColumn<bool>("resets");
    QTest::newRow("change report") << bitRequest(0x01, 9) << true;
    QTest::newRow("pulse set-up") << pulseRequest(0x00, 0, 0, 0, 0) << true;
    QTest::newRow("0x07") << request(0x07) << false;
    QTest::newRow("0x08") << request(0x08) << false;
    QTest::newRow("0x09") << request(0x09) << false;
    QTest::newRow("0x0A") << request(0x0A) << false;
    QTest::newRow("0x10") << request(0x10) << false;
    QTest::newRow("0x15") << request(0x15) << false;
}

// The frame goes in at 1000 ms; if it restarts the idle time, the first heartbeat comes at 3000
// ms, otherwise at the 2000 ms already due.
void TestBoardEngine::heartbeatReset()
{
    QFETCH(Frame, frame);
    QFETCH(bool, resets);
    Harness h;
    h.ms(1000);
    h.send(frame);
    h.clear();
    h.ms(3000);
    QVERIFY(!h.bridge.replies.empty());
    QCOMPARE(int(h.bridge.replies.front().status()), 0xFF);
    QCOMPARE(h.bridge.replyMs.front(), resets ? 3000u : 2000u);
}

// A heartbeat neither carries nor clears a pending status: after 0x16, the heartbeat at 2000 ms
// has 0xFF, status 3 stays, and the next input-change report carries 3.
void TestBoardEngine::heartbeatKeepsPendingStatus()
{
    Harness h;
    h.send(request(0x16));
    h.ms(2000);
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), 0xFF);
    QCOMPARE(int(h.state().replyStatus), 3);
    h.bridge.inputs = 1;
    h.ms(6);
    QCOMPARE(h.replyCount(), std::size_t(2));
    QCOMPARE(int(h.lastReply().status()), 3);
    // A pulse that finishes also resets the idle time.
    h.send(pulseRequest(0x04, 1, 1, 1, 0));
    // Taken at set-up: the pulse's end report at setupMs + 3 restarts the 2000 ms idle time, so
    // the first heartbeat after clear comes at setupMs + 2003.
    const std::uint32_t setupMs = h.state().msCount;
    h.ms(1000);
    h.clear();
    h.ms(2100);
    QCOMPARE(h.bridge.replies.front().status(), std::uint8_t(0xFF));
    // Negative polarity: off at 1 ms, on at 2 ms, finished at 3 ms.
    QCOMPARE(h.bridge.replyMs.front(), setupMs + 3 + 2000);
}

// Rows at 0, 3, 6, 9 and 12 ticks, so the input change falls at different points of the sampling
// cycle.
void TestBoardEngine::inputSampling_data()
{
    QTest::addColumn<int>("offsetTicks");
    for (int t = 0; t < 14; t += 3)
        QTest::newRow(qPrintable(QStringLiteral("after %1 ticks").arg(t))) << t;
}

// An input change must be reported within 12 ticks wherever it falls, as a counted report with
// frame number 1 carrying the new inputs. A steady input then brings nothing more in 50 ms. The
// cap of 100 ticks keeps a missing report from hanging the loop.
void TestBoardEngine::inputSampling()
{
    QFETCH(int, offsetTicks);
    Harness h;
    h.ticks(offsetTicks);
    h.bridge.inputs = 0x00010000u;
    int waited = 0;
    while (h.replyCount() == 0 && waited < 100) {
        h.tick();
        ++waited;
    }
    QCOMPARE(h.replyCount(), std::size_t(1));
    QVERIFY2(waited <= 12, qPrintable(QString::number(waited)));
    QCOMPARE(h.lastReply().inputs(), 0x00010000u);
    QCOMPARE(int(h.lastReply().framenum()), 1);
    h.ms(50);
    QCOMPARE(h.replyCount(), std::size_t(1));
}

// 0x12 counts 100 ms per span unit, 0x13 500 ms and 0x14 1 s. At two ticks a millisecond, 0x12 x3
// is 300 ms or 600 ticks, and 0x12 x255 is 25500 ms or 51000 ticks.
void TestBoardEngine::delayOff_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("ticks");
    QTest::newRow("0x12 x3 = 300 ms") << 0x12 << 3 << 600;
    QTest::newRow("0x12 x1 = 100 ms") << 0x12 << 1 << 200;
    QTest::newRow("0x13 x1 = 500 ms") << 0x13 << 1 << 1000;
    QTest::newRow("0x14 x2 = 2 s") << 0x14 << 2 << 4000;
    QTest::newRow("0x12 x255") << 0x12 << 255 << 51000;
}

// Seven ticks put the request off a millisecond boundary. Output 0 goes on at once (line low) and
// must go off on exactly the expected tick, not one earlier. The extra pass lets the change report
// out, after which the timer is back at DelayOffIdle.
void TestBoardEngine::delayOff()
{
    QFETCH(int, command);
    QFETCH(int, span);
    QFETCH(int, ticks);
    Harness h;
    h.ticks(7);
    h.send(request(std::uint8_t(command), 0, std::uint8_t(span)));
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);
    QCOMPARE(int(h.bridge.outputs.size()), 1);
    QCOMPARE(h.bridge.outputs[0].high, false);
    h.clear();
    h.ticks(ticks - 1);
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);
    QVERIFY(h.bridge.outputs.empty());
    h.tick();
    QCOMPARE(h.state().outputstatus[0] & 1u, 0u);
    QCOMPARE(int(h.bridge.outputs.size()), 1);
    QCOMPARE(int(h.bridge.outputs[0].line), 0);
    QCOMPARE(h.bridge.outputs[0].high, true);
    h.passes(1);
    // The change report (heartbeats aside).
    bool reported = false;
    for (const Reply &r : h.bridge.replies)
        reported = reported || (r.status() != 0xFF && (r.outputs() & 1u) == 0);
    QVERIFY(reported);
    QCOMPARE(h.state().delayOffTicks, BoardEngine::DelayOffIdle);
}

// Span 0 never switches the output off, even after 30 s.
void TestBoardEngine::delayOffSpanZeroStaysOn()
{
    Harness h;
    h.send(request(0x12, 0, 0));
    h.ms(30000);
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);
}

// 0x04 and 0x10 end a running switch-off and leave output 0 on. Clearing bit 0 with 0x02 (bit 32
// counts as 0) or with a 0x11 word ends it with the output off. Touching another bit, or the same
// bit in another group, leaves it running.
void TestBoardEngine::delayOffCancel_data()
{
    QTest::addColumn<Frame>("cancel");
    QTest::addColumn<bool>("onAfterCancel");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("0x04") << request(0x04) << true << true;
    QTest::newRow("0x10") << request(0x10) << true << true;
    QTest::newRow("0x02 bit 0") << bitRequest(0x02, 0) << false << true;
    QTest::newRow("0x02 bit 32 is bit 0") << bitRequest(0x02, 32) << false << true;
    QTest::newRow("0x02 bit 3 keeps it") << bitRequest(0x02, 3) << true << false;
    QTest::newRow("0x11 bit 0 clear") << wordRequest(0x10u) << false << true;
    QTest::newRow("0x11 bit 0 set keeps it") << wordRequest(0x11u) << true << false;
    QTest::newRow("0x02 in group 1 keeps it") << bitRequest(0x02, 0, 1) << true << false;
}

// A 300 ms switch-off is 100 ms in when the cancel arrives. Output 0 is then set by hand and 1000
// ms pass, far beyond the 200 ms left, so the output is still on only if the timer really ended.
void TestBoardEngine::delayOffCancel()
{
    QFETCH(Frame, cancel);
    QFETCH(bool, onAfterCancel);
    QFETCH(bool, cancelled);
    Harness h;
    h.send(request(0x12, 0, 3));
    h.ms(100);
    h.send(cancel);
    QCOMPARE((h.state().outputstatus[0] & 1u) != 0, onAfterCancel);
    // Set output 0 again by hand: a cancelled timer must not switch it off.
    h.send(bitRequest(0x01, 0));
    h.ms(1000);
    QCOMPARE((h.state().outputstatus[0] & 1u) != 0, cancelled);
}

// A second 0x12 at tick 400 (200 ms) starts over with the new span: 5 x 100 ms is 1000 ticks from
// the second request, and the 400 already counted are dropped.
void TestBoardEngine::delayOffRestartsWithNewSpan()
{
    Harness h;
    h.send(request(0x12, 0, 3));
    h.ticks(400);
    h.send(request(0x12, 0, 5));
    h.clear();
    h.ticks(999);
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);
    h.tick();
    QCOMPARE(h.state().outputstatus[0] & 1u, 0u);
}

// For 0x12 x1 after 250 ms, the 500 ticks owed before the request are more than the 200 the span
// needs, yet they must not switch the output off early.
void TestBoardEngine::delayOffAfterStall_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("spanMs");
    QTest::addColumn<int>("stallBeforeMs"); // no passes just before the request
    QTest::addColumn<int>("stallDuringMs"); // no passes 100 ms after it
    QTest::newRow("0x13 x1 after 300 ms") << 0x13 << 1 << 500 << 300 << 0;
    QTest::newRow("0x12 x3 after 250 ms") << 0x12 << 3 << 300 << 250 << 0;
    QTest::newRow("0x12 x1 after 250 ms, stall longer than the span") << 0x12 << 1 << 100 << 250 << 0;
    QTest::newRow("0x14 x1 after 1.5 s") << 0x14 << 1 << 1000 << 1500 << 0;
    QTest::newRow("0x13 x1, 200 ms stall during it") << 0x13 << 1 << 500 << 0 << 200;
    QTest::newRow("0x13 x1, stalls before and during") << 0x13 << 1 << 500 << 300 << 200;
    QTest::newRow("0x12 x3, no stall") << 0x12 << 3 << 300 << 0 << 0;
}

// The engine thread not scheduled for a while: the ticks it owes are caught up
// one a pass. Those due before the request must not count toward its span,
// those due after it must; every tick still reaches the millisecond count.
void TestBoardEngine::delayOffAfterStall()
{
    QFETCH(int, command);
    QFETCH(int, span);
    QFETCH(int, spanMs);
    QFETCH(int, stallBeforeMs);
    QFETCH(int, stallDuringMs);
    constexpr std::int64_t Ms = 1000000;
    // Passes run ten times a tick, as a busy loop does (and faster).
    constexpr std::int64_t PassNs = BoardEngine::TickNs / 10;
    Harness h;
    h.ms(10);
    // The clock jumps with no passes, so the ticks owed fall before the request.
    h.clock.now += stallBeforeMs * Ms;
    const std::int64_t asked = h.clock.now;
    h.send(request(std::uint8_t(command), 0, std::uint8_t(span)));
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);

    std::int64_t offAt = -1;
    bool stalled = stallDuringMs == 0;
    // The cap of 400000 passes, each a tenth of a tick, bounds the search at 40000 ticks of clock.
    for (int i = 0; i < 400000 && offAt < 0; ++i) {
        if (!stalled && h.clock.now - asked >= 100 * Ms) {
            h.clock.now += stallDuringMs * Ms;
            stalled = true;
        }
        h.clock.now += PassNs;
        h.engine.pass();
        if (!(h.state().outputstatus[0] & 1u))
            offAt = h.clock.now;
    }
    QVERIFY(offAt >= 0);
    const std::int64_t took = offAt - asked;
    // The switch-off must land within one tick either side of the span, measured on the clock from
    // the request.
    QVERIFY2(took >= spanMs * Ms - BoardEngine::TickNs && took <= spanMs * Ms + BoardEngine::TickNs,
             qPrintable(QStringLiteral("off %1 ms after the request").arg(double(took) / Ms)));
    // On, then off, and nothing else.
    const auto levels = levelsOf(h.bridge.outputs, 0);
    QCOMPARE(int(levels.size()), 2);
    QVERIFY(levels[0].second);
    QVERIFY(!levels[1].second);
    QCOMPARE(int(h.bridge.outputs.size()), 2);
    QCOMPARE(h.state().delayOffTicks, BoardEngine::DelayOffIdle);

    // No tick was dropped: caught up, the millisecond count is the clock's.
    for (int i = 0; i < 10000 && h.state().nextTickNs <= h.clock.now - h.state().clockOriginNs; ++i)
        h.engine.pass();
    QCOMPARE(std::int64_t(h.state().msCount), (h.clock.now - h.state().clockOriginNs) / Ms);
}

void TestBoardEngine::delayOffGoesOnAfterRestart()
{
    // A switch-off still running when the loop stops goes on in the next run,
    // whose clock starts afresh: what was left of the span, by that clock.
    Harness h;
    // The span is 300 ms and 100 ms have run before shutDown, so 200 ms or 400 ticks remain. The
    // 20 s spent stopped do not count, and the output goes off on tick 400 of the new run.
    h.ms(1000);
    h.send(request(0x12, 0, 3));
    h.ms(100);
    h.engine.shutDown();
    h.clock.now += 20 * 1000 * 1000000LL;
    h.engine.startUp();
    h.clear();
    h.ticks(399);
    QCOMPARE(h.state().outputstatus[0] & 1u, 1u);
    QVERIFY(h.bridge.outputs.empty());
    h.tick();
    QCOMPARE(h.state().outputstatus[0] & 1u, 0u);
    QCOMPARE(int(h.bridge.outputs.size()), 1);
    QCOMPARE(h.bridge.outputs[0].high, true);
}

void TestBoardEngine::delayOffWhileTheEngineLags()
{
    // Passes slower than ticks for a long while (a starved engine thread):
    // the engine is 1.5 s behind its clock when the request comes. The
    // switch-off must not wait for that lag to be caught up first; it counts
    // every tick it gets from the request on, as the un-starved engine does.
    constexpr std::int64_t Ms = 1000000;
    Harness h;
    h.ms(10);
    // Each 1 ms pass owes two ticks and catches up one, so after 3000 passes the engine is 1500 ms
    // behind, above the 1400 ms checked.
    for (int i = 0; i < 3000; ++i) {
        h.clock.now += Ms;
        h.engine.pass();
    }
    QVERIFY(h.clock.now - h.state().clockOriginNs - h.state().nextTickNs > 1400 * Ms);
    const std::int64_t asked = h.clock.now;
    h.send(request(0x13, 0, 1));
    std::int64_t offAt = -1;
    for (int i = 0; i < 10000 && offAt < 0; ++i) {
        h.clock.now += Ms;
        h.engine.pass();
        if (!(h.state().outputstatus[0] & 1u))
            offAt = h.clock.now;
    }
    QVERIFY(offAt >= 0);
    // 1000 ticks at one a pass, one pass a millisecond.
    QCOMPARE(offAt - asked, 1000 * Ms);
}

// pulseRequest(selector, 2, 10, 20, 5) on channel 3: a positive run goes on at 5, off at 15, on at
// 35, off at 45 and finishes at 65. A negative run takes the same phases off first, 20 ms off then
// 10 ms on, and ends on. The finish status is 0x10 with the pending status OR-ed in: 1 after the
// unanswered 0x04, 7 after 0x15.
void TestBoardEngine::pulseWaveform_data()
{
    QTest::addColumn<std::uint8_t>("selector");
    QTest::addColumn<Frame>("afterSetup");   // accepted right after the set-up, or empty
    QTest::addColumn<QVector<int>>("edges"); // ms after set-up: on, off, ... alternately from the first
    QTest::addColumn<bool>("firstOn");
    QTest::addColumn<int>("finishMs");
    QTest::addColumn<int>("finishStatus");
    QTest::addColumn<bool>("endsOn");

    const Frame none{};
    QTest::newRow("positive") << std::uint8_t(0x13) << none << QVector<int>{5, 15, 35, 45} << true << 65 << 0x10 << false;
    QTest::newRow("negative") << std::uint8_t(0x03) << none << QVector<int>{5, 25, 35, 55} << false << 65 << 0x10 << true;
    QTest::newRow("positive, request pending") << std::uint8_t(0x13) << request(0x04) << QVector<int>{5, 15, 35, 45} << true << 65 << 0x11 << false;
    QTest::newRow("negative, status 7 pending") << std::uint8_t(0x0B) << request(0x15) << QVector<int>{5, 25, 35, 55} << false << 65 << 0x17 << true;
}

void TestBoardEngine::pulseWaveform()
{
    QFETCH(std::uint8_t, selector);
    QFETCH(Frame, afterSetup);
    QFETCH(QVector<int>, edges);
    QFETCH(bool, firstOn);
    QFETCH(int, finishMs);
    QFETCH(int, finishStatus);
    QFETCH(bool, endsOn);

    Harness h;
    h.ms(3);
    h.send(pulseRequest(selector, 2, 10, 20, 5));
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), 0x11);
    QCOMPARE(int(h.lastReply().param()), 1);
    QCOMPARE(int(h.lastReply().clear[7 + 3]), 1);
    const std::uint32_t t0 = h.state().msCount;
    h.clear();
    // A frame accepted after the last edge and before the end is not
    // answered until the pulse report.
    h.ms(60);
    // At 60 ms the last edge (45 or 55) is past but the finish at 65 is not, so this frame's
    // status goes into the pulse report.
    if (afterSetup != Frame{})
        h.send(afterSetup);
    h.ms(40);

    const auto levels = levelsOf(h.bridge.outputs, 3);
    QCOMPARE(int(levels.size()), edges.size());
    for (int i = 0; i < edges.size(); ++i) {
        QCOMPARE(int(levels[i].first - t0), edges[i]);
        QCOMPARE(levels[i].second, (i % 2 == 0) == firstOn);
    }
    QCOMPARE(int(h.bridge.outputs.size()), edges.size()); // no other line touched

    // Pulse report at the end, plus the change reports on the way.
    int pulseReports = 0;
    for (std::size_t i = 0; i < h.bridge.replies.size(); ++i) {
        const Reply &r = h.bridge.replies[i];
        // A pulse report has parameter 0 and bit 0x10 in its status; 0xFF has that bit too but
        // marks a heartbeat.
        if (r.param() == 0 && (r.status() & 0x10) && r.status() != 0xFF) {
            ++pulseReports;
            QCOMPARE(int(h.bridge.replyMs[i] - t0), finishMs);
            QCOMPARE(int(r.status()), finishStatus);
            for (int c = 7; c < 15; ++c)
                QCOMPARE(int(r.clear[c]), 0);
        }
    }
    QCOMPARE(pulseReports, 1);
    QCOMPARE((h.state().outputstatus[0] >> 3 & 1u) != 0, endsOn);
    QCOMPARE(int(h.state().pgEnable[3]), 0);
    QCOMPARE(int(h.state().replyStatus), 0);
}

// 0x0F and 0x1F enable all eight channels, and the other rows one channel named by the low three
// bits. Bit 0x10 selects positive polarity, and a count of 0 disables every channel.
void TestBoardEngine::pulseSelector_data()
{
    QTest::addColumn<std::uint8_t>("selector");
    QTest::addColumn<std::uint16_t>("count");
    QTest::addColumn<int>("enabledMask");
    QTest::addColumn<int>("positiveMask");
    QTest::newRow("0x09: channel 1 negative") << std::uint8_t(0x09) << std::uint16_t(3) << 0x02 << 0x00;
    QTest::newRow("0x19: channel 1 positive") << std::uint8_t(0x19) << std::uint16_t(3) << 0x02 << 0x02;
    QTest::newRow("0x0E: channel 6") << std::uint8_t(0x0E) << std::uint16_t(3) << 0x40 << 0x00;
    QTest::newRow("0xF7: channel 7 positive") << std::uint8_t(0xF7) << std::uint16_t(3) << 0x80 << 0x80;
    QTest::newRow("0x0F: all eight") << std::uint8_t(0x0F) << std::uint16_t(3) << 0xFF << 0x00;
    QTest::newRow("0x1F: all eight positive") << std::uint8_t(0x1F) << std::uint16_t(3) << 0xFF << 0xFF;
    QTest::newRow("0x0F count 0: all off") << std::uint8_t(0x0F) << std::uint16_t(0) << 0x00 << 0x00;
}

void TestBoardEngine::pulseSelector()
{
    QFETCH(std::uint8_t, selector);
    QFETCH(std::uint16_t, count);
    QFETCH(int, enabledMask);
    QFETCH(int, positiveMask);
    Harness h;
    // Everything running first, so the count-0 row shows the disabling.
    h.send(pulseRequest(0x0F, 100, 50, 50, 1000));
    h.clear();
    // For single-channel rows the running channels are first switched off with count 0, so only
    // the selected one stays enabled.
    if (count == 0 || selector == 0x0F || selector == 0x1F) {
        h.send(pulseRequest(selector, count, 1, 1, 0));
    } else {
        h.send(pulseRequest(0x0F, 0, 0, 0, 0));
        h.clear();
        h.send(pulseRequest(selector, count, 1, 1, 0));
    }
    QCOMPARE(h.replyCount(), std::size_t(1));
    const Reply &r = h.lastReply();
    QCOMPARE(int(r.status()), 0x11);
    QCOMPARE(int(r.param()), 1);
    for (int c = 0; c < 8; ++c) {
        QCOMPARE(int(r.clear[7 + c]), enabledMask >> c & 1);
        QCOMPARE(int(h.state().pgEnable[c]), enabledMask >> c & 1);
        if (enabledMask >> c & 1)
            QCOMPARE(int(h.state().pgPositive[c]), positiveMask >> c & 1);
    }
    QCOMPARE(h.state().outputstatus[0], 0u); // set-up touches no output
    h.ms(1);
    // Prelude 0: the first phase starts at the first millisecond.
    for (int c = 0; c < 8; ++c) {
        if (enabledMask >> c & 1)
            QCOMPARE(int(h.state().outputstatus[0] >> c & 1u), positiveMask >> c & 1);
    }
    // Twenty milliseconds are enough for three 1 + 1 ms pulses to finish, so exactly one finish
    // report is expected when any channel runs, and none otherwise.
    h.ms(20);
    int finished = 0;
    for (const Reply &rr : h.bridge.replies) {
        if (rr.param() == 0 && rr.status() == 0x10) {
            ++finished;
            for (int c = 7; c < 15; ++c)
                QCOMPARE(int(rr.clear[c]), 0);
        }
    }
    QCOMPARE(finished, enabledMask != 0 ? 1 : 0);
}

// Count 0xFFFF keeps channel 5 running past 2 x 65535 + 10 ms with no finish report. Edges must
// alternate every 1 ms except for exactly one negative phase of 2 ms, which starts 1 + 2 x 65535 -
// 1 = 131070 ms after set-up.
void TestBoardEngine::pulseEndless()
{
    Harness h;
    h.send(pulseRequest(0x15, 0xFFFF, 1, 1, 0));
    const std::uint32_t t0 = h.state().msCount;
    h.clear();
    const int totalMs = 2 * 65535 + 10;
    h.ms(totalMs);
    QCOMPARE(int(h.state().pgEnable[5]), 1);
    const auto levels = levelsOf(h.bridge.outputs, 5);
    QVERIFY(levels.size() > 131000);
    int longPhases = 0;
    std::uint32_t longAt = 0;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        QVERIFY(levels[i].second != levels[i - 1].second);
        const std::uint32_t len = levels[i].first - levels[i - 1].first;
        if (len != 1) {
            ++longPhases;
            longAt = levels[i - 1].first - t0;
            QCOMPARE(len, 2u);
            QCOMPARE(levels[i - 1].second, false); // a negative phase repeated
        }
    }
    QCOMPARE(longPhases, 1);
    // On at 1 ms, then 65535 full pulses of 2 ms.
    QCOMPARE(longAt, 1u + 2u * 65535u - 1u);
    for (const Reply &r : h.bridge.replies)
        QVERIFY(r.status() == 0xFF || r.param() != 0 || !(r.status() & 0x10));
}

// Channels 1 and 2 share their timing (2 ms prelude, then 3 + 4 ms, one pulse) and finish together
// at 9 ms in one report. Channel 6 (1 ms prelude, two pulses of 1 + 1 ms) finishes at 5 ms in its
// own report, whose flags still show 1 and 2 running.
void TestBoardEngine::pulseTwoChannelsOneReport()
{
    Harness h;
    h.send(pulseRequest(0x11, 1, 3, 4, 2));
    h.send(pulseRequest(0x12, 1, 3, 4, 2));
    h.send(pulseRequest(0x06, 2, 1, 1, 1)); // finishes earlier, on its own
    h.clear();
    h.ms(50);
    std::vector<Reply> pulseReports;
    for (const Reply &r : h.bridge.replies) {
        if (r.status() != 0xFF && (r.status() & 0x10) && r.param() == 0)
            pulseReports.push_back(r);
    }
    QCOMPARE(int(pulseReports.size()), 2);
    QCOMPARE(int(pulseReports[0].clear[7 + 1]), 1); // 1 and 2 still running
    QCOMPARE(int(pulseReports[0].clear[7 + 6]), 0);
    for (int c = 7; c < 15; ++c)
        QCOMPARE(int(pulseReports[1].clear[c]), 0);
}

void TestBoardEngine::pulseStopAll()
{
    Harness h;
    h.send(pulseRequest(0x1F, 10, 5, 5, 0));
    h.ms(7);
    const std::uint32_t outputs = h.state().outputstatus[0];
    QCOMPARE(outputs & 0xFFu, 0u); // 5 ms on, now in the off phase
    h.ms(4);
    QCOMPARE(h.state().outputstatus[0] & 0xFFu, 0xFFu);
    h.passes(1); // the change report for the last edge
    h.clear();
    h.send(request(0x10));
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), 1);
    h.ms(100);
    QCOMPARE(h.state().outputstatus[0] & 0xFFu, 0xFFu); // outputs stay where they were
    for (int c = 0; c < 8; ++c)
        QCOMPARE(int(h.state().pgEnable[c]), 0);
    QCOMPARE(countLevels(h.bridge.outputs, 0), 0);
}

// Channel 2 is in its off phase at 1500 ms when the engine stops. After a 20 s pause and a fresh
// start, whose report restarts the frame number at 0, passes alone bring no heartbeat, edge or
// sample. The millisecond count resumes where it stopped, so the pause never counts. The pulse
// ends at t0 + 2001 (1 + 1000 + 1000 ms), and the heartbeat follows 2000 ms later.
void TestBoardEngine::restartKeepsTiming()
{
    Harness h;
    h.send(pulseRequest(0x12, 1, 1000, 1000, 0)); // channel 2: on 1 s, off 1 s
    const std::uint32_t t0 = h.state().msCount;
    h.ms(1500);
    QCOMPARE(h.state().outputstatus[0] & 0x4u, 0x0u);
    h.engine.shutDown();
    const std::uint32_t msAtStop = h.state().msCount;

    // A long pause while stopped, then a new run.
    h.clock.now += 20 * 1000000000LL;
    h.clear();
    h.engine.startUp();
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().framenum()), 0);
    h.clear();
    h.passes(1000);
    QVERIFY(h.bridge.replies.empty());         // no heartbeat at once
    QVERIFY(h.bridge.outputs.empty());         // no phase cut short
    QVERIFY(h.bridge.inputLinesAsked.empty()); // no input sample at once
    QCOMPARE(h.state().msCount, msAtStop);

    // The off phase ends 1000 ms of running time after it began, and the
    // heartbeat follows 2000 ms after that report.
    while (h.bridge.replies.empty())
        h.tick();
    QCOMPARE(int(h.lastReply().status()), 0x10);
    QCOMPARE(int(h.lastReply().param()), 0);
    QCOMPARE(h.bridge.replyMs.back(), t0 + 2001);
    h.ms(2000);
    QCOMPARE(h.replyCount(), std::size_t(2));
    QCOMPARE(int(h.lastReply().status()), 0xFF);
    QCOMPARE(h.bridge.replyMs.back(), t0 + 4001);
    // At least 400 full 32-line samples were taken over the run.
    QVERIFY(h.bridge.inputLinesAsked.size() >= 32 * 400);
}

// The millisecond count starts 500 below its wrap, so the 2000 ms idle span crosses it; the
// heartbeat must still come after exactly 2000 ms, and the wrapped count ends below 2000.
void TestBoardEngine::msCounterWrap()
{
    Harness h(false);
    h.state().msCount = 0xFFFFFFFFu - 500;
    h.engine.startUp();
    h.clear();
    h.ms(1999);
    QVERIFY(h.bridge.replies.empty());
    h.ms(1);
    QCOMPARE(h.replyCount(), std::size_t(1));
    QCOMPARE(int(h.lastReply().status()), 0xFF);
    QVERIFY(h.state().msCount < 2000);
}

// 0 gives the whole burst in one receive call; 700 and 1 feed that many bytes before each pass.
void TestBoardEngine::burst64KiB_data()
{
    QTest::addColumn<int>("chunk"); // 0: all in one call
    QTest::newRow("one call") << 0;
    QTest::newRow("chunks of 700") << 700;
    QTest::newRow("chunks of 1") << 1;
}

// 65536 bytes of whole frames, each with a new word, so each is answered. At one byte a pass they
// need 65536 passes, within the cap of 70000 + FrameSize. Replies must come in order with frame
// numbers i % 255 + 1, following the wrap that skips 0, and nothing may stay in the ring.
void TestBoardEngine::burst64KiB()
{
    QFETCH(int, chunk);
    Harness h;
    const int frames = 65536 / int(FrameSize);
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < frames; ++i) {
        const Frame f = wordRequest(std::uint32_t(i + 1), 0, std::uint8_t(i));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    // Holds only when FrameSize divides 65536.
    QCOMPARE(bytes.size(), std::size_t(65536));
    std::size_t given = 0;
    if (chunk == 0) {
        h.engine.receive(bytes.data(), bytes.size());
        given = bytes.size();
    }
    int passes = 0;
    while (h.replyCount() < std::size_t(frames) && passes < 70000 + int(FrameSize)) {
        if (given < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(std::size_t(chunk), bytes.size() - given);
            h.engine.receive(bytes.data() + given, n);
            given += n;
        }
        h.passes(1);
        ++passes;
    }
    QCOMPARE(int(h.replyCount()), frames);
    for (int i = 0; i < frames; ++i) {
        const Reply &r = h.bridge.replies[std::size_t(i)];
        QCOMPARE(r.outputs(), std::uint32_t(i + 1));
        QCOMPARE(int(r.framenum()), i % 255 + 1);
        QCOMPARE(int(r.status()), 1);
    }
    QCOMPARE(h.state().rx.pending(), std::size_t(0));
}

void TestBoardEngine::producerThread()
{
    // The ring between a real producer thread and the engine.
    Harness h;
    const int frames = 4096;
    std::atomic<bool> done(false);
    // A second thread feeds chunks of 1 to 600 bytes with occasional yields while this thread runs
    // passes; the fixed seed 7 makes the chunking the same on every run.
    std::thread producer([&] {
        std::mt19937 rng(7);
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < frames; ++i) {
            const Frame f = wordRequest(std::uint32_t(i + 1), 0, std::uint8_t(i * 7));
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        std::size_t given = 0;
        while (given < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 600, bytes.size() - given);
            h.engine.receive(bytes.data() + given, n);
            given += n;
            if (rng() % 4 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    std::size_t spins = 0;
    // Passes go on until the producer is done, the ring is empty and no partial frame is held; the
    // spin cap bounds a stalled run.
    while ((!done || h.state().rx.pending() > 0 || h.state().rxLength != 0) && spins < 50000000) {
        h.engine.pass();
        ++spins;
    }
    producer.join();
    QCOMPARE(int(h.replyCount()), frames);
    for (int i = 0; i < frames; ++i)
        QCOMPARE(h.bridge.replies[std::size_t(i)].outputs(), std::uint32_t(i + 1));
}

// QTEST_GUILESS_MAIN builds only a QCoreApplication; the moc include is needed for the Q_OBJECT
// class in this file.
QTEST_GUILESS_MAIN(TestBoardEngine)
#include "tst_boardengine.moc"
