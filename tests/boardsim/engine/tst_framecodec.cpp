/*
 * Checks frame scrambling against two fixed frames. Each row gives a clear frame and its expected
 * wire bytes. The test scrambles the clear frame as a request or a reply and compares every wire
 * byte and the checksum. It then unscrambles the frame and compares the first 15 bytes with the
 * clear frame.
 */
#include <QtTest>

#include "framecodec.h"

namespace {

using Frame = std::array<std::uint8_t, FrameSize>;

Frame frameFrom(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    // The hex text must decode to exactly FrameSize bytes; both rows use 32 hex digits.
    Q_ASSERT(bytes.size() == int(FrameSize));
    Frame f{};
    std::copy(bytes.begin(), bytes.end(), f.begin());
    return f;
}

} // namespace

class TestFrameCodec : public QObject
{
    Q_OBJECT

private slots:
    void knownFrames_data();
    void knownFrames();
};

void TestFrameCodec::knownFrames_data()
{
    QTest::addColumn<bool>("request");
    QTest::addColumn<QByteArray>("clear");
    QTest::addColumn<QByteArray>("wire");

    // Worked out by hand from the key table: window 0 (nonce 0xFF), a set-bit 5 request.
    QTest::newRow("request, nonce 0xFF") << true
        << QByteArray("FA5A53FF01FF00000000050000000000")
        << QByteArray("C14504EF2DFF4348B7BB671E2939A2AB");
    // Reply nonce 0x10 (frame number 0xF0 plus request nonce 0x20), window 1.
    QTest::newRow("reply, nonce 0x10") << false
        << QByteArray("FA5AF000100100123456789ABCDEF000")
        << QByteArray("0B03D682106DB573611A6C1F57887868");
}

void TestFrameCodec::knownFrames()
{
    QFETCH(bool, request);
    QFETCH(QByteArray, clear);
    QFETCH(QByteArray, wire);

    Frame f = frameFrom(clear);
    // Byte 15 is zeroed before scrambling and is left out of the round-trip comparison below, so
    // its clear value does not matter, while the scrambled frame is still compared in all
    // FrameSize bytes.
    f[15] = 0;
    request ? ScrambleRequest(f.data()) : ScrambleReply(f.data());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(f.data()), FrameSize).toHex().toUpper(), wire);
    QVERIFY(FrameChecksumMatches(f.data()));

    request ? UnscrambleRequest(f.data()) : UnscrambleReply(f.data());
    Frame expected = frameFrom(clear);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(f.data()), 15).toHex().toUpper(),
             QByteArray(reinterpret_cast<const char *>(expected.data()), 15).toHex().toUpper());
}

QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_framecodec.moc"
