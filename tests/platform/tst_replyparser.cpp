// The host side's search for replies in the received byte stream.

#include "protocol/boardframe.h"
#include "platform/core/replyparser.h"

#include <QtTest>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply as the card puts it on the wire: 16 scrambled bytes and a 0x00.
Bytes wireReply(std::uint8_t frameNo, std::uint8_t requestNonce, std::uint8_t status, std::uint8_t param,
                std::uint32_t in, std::uint32_t out)
{
    // The clear reply before scrambling: header at 0 and 1, frame number at 2, a zero at 3, at 4
    // the frame number plus the request nonce cut to 8 bits, status at 5, parameter at 6, then
    // both words high byte first at 7 to 10 and 11 to 14. Byte 15 starts at zero for ScrambleReply
    // to fill. Example: frame 0xF0 and nonce 0x20 give 0x110, which is stored as 0x10.
    std::uint8_t f[16] = {ReplyHeader[0], ReplyHeader[1], frameNo, 0x00, std::uint8_t(frameNo + requestNonce), status, param,
                          std::uint8_t(in >> 24), std::uint8_t(in >> 16), std::uint8_t(in >> 8), std::uint8_t(in),
                          std::uint8_t(out >> 24), std::uint8_t(out >> 16), std::uint8_t(out >> 8), std::uint8_t(out)};
    ScrambleReply(f);
    Bytes b(f, f + 16);
    // The trailing 0x00 is only added by this helper; the "without the 0x00" row shows that the
    // parser finds the next reply without it.
    b.push_back(0x00);
    return b;
}

// Feeds the stream to one parser in slices of chunk bytes, so a reply split across reads has to be
// joined by the parser. The last slice is cut by std::min: 17 bytes read with chunk 5 go in as 5,
// 5, 5 and 2.
std::vector<BoardReply> parse(const Bytes &stream, std::size_t chunk)
{
    // A single parser for every slice, so a partial frame carries over from one feed to the next.
    ReplyParser p;
    std::vector<BoardReply> found;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
        p.feed(stream.data() + i, std::min(chunk, stream.size() - i),
               [&](const BoardReply &r) { found.push_back(r); });
    return found;
}

// Takes the left side by value, so joining streams in the data rows leaves the named replies
// unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Without this declaration, QTest::addColumn<Bytes> and QFETCH cannot hold the vector type.
Q_DECLARE_METATYPE(Bytes)

class TestReplyParser : public QObject
{
    Q_OBJECT

private slots:
    void findsReplies_data();
    void findsReplies();
    void decodesFields();
    void kinds_data();
    void kinds();
    void corruptedReplyIsSkipped();
    void requestsAreNotReplies();
};

void TestReplyParser::findsReplies_data()
{
    QTest::addColumn<Bytes>("stream");
    QTest::addColumn<int>("expected");
    const Bytes a = wireReply(1, 7, 0x01, 0, 0x11, 0x22);
    const Bytes b = wireReply(2, 9, 0x00, 0, 0x33, 0x44);
    Bytes noTail(a.begin(), a.end() - 1);
    QTest::newRow("one") << a << 1;
    QTest::newRow("back to back") << a + b + a << 3;
    // The garbage holds a 0x00 and a 0xFF, so the parser has to skip bytes until a real reply
    // starts.
    QTest::newRow("garbage before") << Bytes{0x13, 0x37, 0x00, 0xFF} + a << 1;
    QTest::newRow("garbage between") << a + Bytes{0x42, 0x42, 0x42} + b << 2;
    QTest::newRow("without the 0x00") << noTail + b << 2;
    // Fifteen bytes, one short of a frame, so nothing may come out for any chunk size.
    QTest::newRow("cut short") << Bytes(a.begin(), a.begin() + 15) << 0;
    QTest::newRow("nothing") << Bytes{} << 0;
    QTest::newRow("zeros") << Bytes(64, 0x00) << 0;
}

void TestReplyParser::findsReplies()
{
    QFETCH(Bytes, stream);
    QFETCH(int, expected);
    // However the stream is cut into reads, the same replies come out.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(16), std::size_t(17), std::size_t(1000)})
        QCOMPARE(int(parse(stream, chunk).size()), expected);
}

void TestReplyParser::decodesFields()
{
    // Chunk 5 spreads the 17-byte reply over four feeds.
    const auto found = parse(wireReply(0xF0, 0x20, 0x07, 0x00, 0x80000001u, 0x12345678u), 5);
    QCOMPARE(found.size(), std::size_t(1));
    const BoardReply &r = found.front();
    QCOMPARE(int(r.frameNo()), 0xF0);
    QCOMPARE(int(r.bytes[4]), 0x10); // the nonce wraps
    // byte 4 holds 0x10 and the frame number is 0xF0, so getting 0x20 back means 0x10 - 0xF0
    // wrapped to 8 bits.
    QCOMPARE(int(r.requestNonce()), 0x20);
    QCOMPARE(int(r.status()), 0x07);
    QCOMPARE(r.inputWord(), 0x80000001u);
    QCOMPARE(r.outputWord(), 0x12345678u);
}

void TestReplyParser::kinds_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("kind");
    using K = BoardReply::Kind;
    QTest::newRow("state 0x00") << 0x00 << 0 << int(K::State);
    QTest::newRow("state 0x01") << 0x01 << 0 << int(K::State);
    QTest::newRow("state 0x03") << 0x03 << 0 << int(K::State);
    QTest::newRow("state 0x07") << 0x07 << 0 << int(K::State);
    // Status 0x11 with parameter 1 is a set-up, while the same status with parameter 0 counts as
    // finished.
    QTest::newRow("pulse set-up") << 0x11 << 1 << int(K::PulseSetup);
    QTest::newRow("pulse finished 0x10") << 0x10 << 0 << int(K::PulseFinished);
    QTest::newRow("pulse finished 0x11") << 0x11 << 0 << int(K::PulseFinished);
    QTest::newRow("pulse finished 0x17") << 0x17 << 0 << int(K::PulseFinished);
    QTest::newRow("heartbeat") << 0xFF << 0 << int(K::Heartbeat);
    QTest::newRow("all ones") << 0x09 << 0 << int(K::AllOnes);
}

void TestReplyParser::kinds()
{
    QFETCH(int, status);
    QFETCH(int, param);
    QFETCH(int, kind);
    // The input word 0x01000000 puts 0x01 in byte 7 and the output word 0x00000100 puts 0x01 in
    // byte 13, the two flags checked below. Chunk 17 passes one whole wire reply per feed.
    const auto found = parse(wireReply(3, 1, std::uint8_t(status), std::uint8_t(param), 0x01000000u, 0x00000100u), 17);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(int(found.front().kind()), kind);
    // Pulse enable flags: channel 0 in byte 7, channel 6 in byte 13.
    QVERIFY(found.front().pulseEnabled(0));
    // Byte 8 is zero here, so channel 1 has to read as off.
    QVERIFY(!found.front().pulseEnabled(1));
    QVERIFY(found.front().pulseEnabled(6));
}

void TestReplyParser::corruptedReplyIsSkipped()
{
    const Bytes a = wireReply(1, 7, 0x01, 0, 0x11, 0x22);
    Bytes bad = a;
    bad[9] ^= 0x40; // checksum no longer matches
    // The damaged copy comes first, so the parser must drop it and still find the intact reply
    // that follows it.
    const auto found = parse(bad + a, 4);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found.front().inputWord(), 0x11u);
}

void TestReplyParser::requestsAreNotReplies()
{
    // A request's checksum matches too, but its header does not read as a reply.
    Bytes stream;
    // Forty requests with nonces 0 to 39, which covers all three key windows (nonce % 3). The bit
    // number wraps at 32.
    for (std::uint8_t nonce = 0; nonce < 40; ++nonce) {
        const auto w = BoardRequest::writeBit(0, nonce % 32, true).wire(nonce);
        stream.insert(stream.end(), w.begin(), w.end());
    }
    QCOMPARE(parse(stream, 16).size(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestReplyParser)
#include "tst_replyparser.moc"
