/*
 * Checks that FrameAssembler cuts a byte stream into whole frames. Table rows feed fixed chunks to
 * one fresh assembler, then compare three things: the frames it appends, the bytes it reports
 * dropped and the bytes it still holds. A randomised test builds one mixed stream and feeds it two
 * ways: to a SimCard in a single receive call, and to the assembler in random chunks. It then
 * unscrambles the assembler's wire-form frames and requires the list of clear frames that the
 * card's listener recorded. Both tests share only the helpers readGroup and frameOf.
 */
#include "keldasim/frameassembler.h"
#include "keldasim/simcard.h"
#include "protocol/boardframe.h"
#include "tests/support/fakeclock.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cstring>

// A connection's bytes cut into frames: whole frames come out as they go in,
// in whatever pieces, and junk is skipped exactly where the card itself
// would skip it.

namespace {

// Wire form of a readGroup(0) request carrying the given nonce, copied into exactly FrameSize
// bytes.
QByteArray readGroup(quint8 nonce)
{
    const BoardRequest::Wire frame = BoardRequest::readGroup(0).wire(nonce);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), FrameSize);
}

// The index-th frame of assembler output laid end to end; the caller keeps (index + 1) * FrameSize
// within frames.size().
QByteArray frameOf(const std::vector<std::uint8_t> &frames, std::size_t index)
{
    return QByteArray(reinterpret_cast<const char *>(frames.data()) + index * FrameSize, FrameSize);
}

// The frames a card takes from one byte stream, in clear form.
class Taken : public SimCard::Listener
{
public:
    void cardReply(SimCard &, const std::uint8_t *, std::size_t) override {}
    void cardOutput(SimCard &, std::uint8_t, bool) override {}
    // Only requests are recorded, in the order the card hands them over; replies and output
    // changes are ignored.
    void cardRequest(SimCard &, const std::uint8_t *clearFrame) override
    {
        frames << QByteArray(reinterpret_cast<const char *>(clearFrame), FrameSize);
    }
    // Clear frames of FrameSize bytes each, compared whole against the assembler's unscrambled
    // output.
    QByteArrayList frames;
};

} // namespace

// Each test function builds its own FrameAssembler, so no bytes carry over between rows or seeds.
class TestFrameAssembler : public QObject
{
    Q_OBJECT

private slots:
    void cuts_data()
    {
        // A row gives the chunks fed in order, the frames expected out, the total of dropped bytes
        // over all calls and held() at the end.
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("held");

        const QByteArray a = readGroup(0x0A);
        const QByteArray b = readGroup(0x0B);
        // Fifteen bytes that end as a frame with a valid checksum with the
        // first byte of a.
        QByteArray stray(14, '\0');
        // The fifteen bytes sum, modulo 256, to a's first byte (fourteen zeros plus a[0]), and in
        // the stream a[0] itself follows them.
        stray += a.at(0);
        // What the assembler must emit: the fifteen stray bytes plus a's first byte as one frame;
        // the rest of a then waits as a partial frame, hence held 15 and no a in the output.
        QByteArray falseFrame = stray + a.left(1);

        QTest::addRow("frames back to back") << QByteArrayList{a + b + a} << QByteArrayList{a, b, a} << 0 << 0;
        // Every split point inside a, from 1 to FrameSize - 1, with b riding on the second chunk
        // so a frame boundary also falls inside a chunk.
        for (int cut = 1; cut < int(FrameSize); ++cut)
            QTest::addRow("cut after byte %d", cut)
                << QByteArrayList{a.left(cut), a.mid(cut) + b} << QByteArrayList{a, b} << 0 << 0;
        QByteArrayList oneByOne;
        // One chunk per byte, so every partial frame must be carried across calls.
        for (char c : a + b)
            oneByOne << QByteArray(1, c);
        QTest::addRow("byte by byte") << oneByOne << QByteArrayList{a, b} << 0 << 0;
        // A single 0x55 byte before a is dropped on its own, so dropped is 1 and a still comes out
        // whole.
        QTest::addRow("a stray byte first") << QByteArrayList{QByteArray(1, '\x55') + a} << QByteArrayList{a} << 1 << 0;
        QTest::addRow("stray bytes in their own chunk") << QByteArrayList{QByteArray(3, '\x55'), a, b}
                                                        << QByteArrayList{a, b} << 3 << 0;
        QTest::addRow("junk that checks out ends as a frame")
            << QByteArrayList{stray, a} << QByteArrayList{falseFrame} << 0 << 15;
        // After a is emitted, nine bytes of b stay held; none of them count as dropped.
        QTest::addRow("half a frame left") << QByteArrayList{a + b.left(9)} << QByteArrayList{a} << 0 << 9;
        QTest::addRow("nothing whole") << QByteArrayList{a.left(15)} << QByteArrayList{} << 0 << 15;
    }

    void cuts()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QByteArrayList, frames);
        QFETCH(int, dropped);
        QFETCH(int, held);
        FrameAssembler assembler;
        std::vector<std::uint8_t> out;
        std::size_t droppedBytes = 0;
        // take appends each whole frame to out and returns how many bytes it skipped in that call;
        // the totals over all chunks are what the row checks.
        for (const QByteArray &chunk : chunks)
            droppedBytes += assembler.take(reinterpret_cast<const std::uint8_t *>(chunk.constData()),
                                           std::size_t(chunk.size()), out);
        QCOMPARE(out.size(), std::size_t(frames.size()) * FrameSize);
        for (int i = 0; i < frames.size(); ++i)
            QCOMPARE(frameOf(out, std::size_t(i)), frames.at(i));
        QCOMPARE(droppedBytes, std::size_t(dropped));
        QCOMPARE(assembler.held(), std::size_t(held));
    }

    // Frames, junk and junk that checks out, mixed: the assembler in random
    // pieces yields the very frames the card takes from the whole stream.
    void sameCutsAsTheCard_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
            QTest::addRow("seed %u", seed) << seed;
    }

    void sameCutsAsTheCard()
    {
        QFETCH(quint32, seed);
        QRandomGenerator random(seed);
        QByteArray stream;
        for (int i = 0; i < 400; ++i) {
            const QByteArray frame = readGroup(quint8(random.bounded(256)));
            // bounded(4) picks a case: 0 adds junk, 1 adds a false frame, and 2 and 3 add nothing,
            // so about half the frames follow straight on the one before.
            switch (random.bounded(4)) {
            case 0: // a few junk bytes
                // bounded(1, 20) gives 1 to 19 random junk bytes.
                for (int n = int(random.bounded(1, 20)); n > 0; --n)
                    stream += char(random.bounded(256));
                break;
            case 1: { // fifteen bytes that check out with the next frame's first
                QByteArray stray(14, char(random.bounded(256)));
                char sum = 0;
                for (char c : stray)
                    sum = char(sum + c);
                // The last stray byte makes all fifteen sum, modulo 256, to frame.at(0); e.g.
                // fourteen 0x10 bytes sum to 0xE0, so for frame.at(0) 0x05 the last byte is 0x25
                // (0xE0 + 0x25 wraps to 0x05).
                stray += char(frame.at(0) - sum);
                stream += stray;
                break;
            }
            default:
                break;
            }
            stream += frame;
        }

        FakeClock clock; // never moved: frames only, no time
        Taken card;
        // The card gets the whole stream in one receive call, so its cut is the reference that the
        // chunked assembler must reproduce.
        SimCard reference(0, CardConfig(), clock, card);
        reference.engine.startUp();
        reference.engine.receive(reinterpret_cast<const std::uint8_t *>(stream.constData()), std::size_t(stream.size()));
        while (!reference.step(clock.nowNs(), 1 << 16)) {
        }

        FrameAssembler assembler;
        std::vector<std::uint8_t> out;
        for (int at = 0; at < stream.size();) {
            // Chunks of 1 to 63 bytes, the last one cut to what remains; the generator goes on
            // from where building the stream left it, so each seed gives one fixed split.
            const int size = std::min(int(random.bounded(1, 64)), stream.size() - at);
            assembler.take(reinterpret_cast<const std::uint8_t *>(stream.constData()) + at, std::size_t(size), out);
            at += size;
        }
        QByteArrayList cut;
        for (std::size_t i = 0; i < out.size() / FrameSize; ++i) {
            QByteArray clear = frameOf(out, i);
            // Assembler output is in wire form while the listener records clear frames, so each
            // frame is unscrambled before the comparison.
            UnscrambleRequest(reinterpret_cast<std::uint8_t *>(clear.data()));
            cut << clear;
        }
        // Requiring more than 300 of the roughly 400 frames keeps the comparison from passing on a
        // nearly empty list.
        QVERIFY(card.frames.size() > 300);
        QCOMPARE(cut, card.frames);
    }
};

QTEST_GUILESS_MAIN(TestFrameAssembler)
#include "tst_frameassembler.moc"
