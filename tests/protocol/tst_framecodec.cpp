/*
 * Tests the codec that scrambles requests and replies with masks from FrameKey, selected by the
 * frame's nonce, and fills byte 15 with a checksum. Known frames are compared with wire bytes
 * worked out by hand. Single bytes are checked against their mask formulas, with the key read at
 * offset nonce % 3. Every nonce from 0 to 255 goes through a scramble and unscramble round trip on
 * pseudo-random content, and a last test shows that the checksum is taken over the scrambled
 * bytes. The nonce sits at byte 5 of a request and byte 4 of a reply, and it stays clear on the
 * wire.
 */
#include <QtTest>

#include "protocol/framecodec.h"

namespace {

using Frame = std::array<std::uint8_t, FrameSize>;

// Expects exactly 32 hex digits, that is 16 bytes; the last one is the checksum slot.
Frame frameFrom(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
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
    void keyWindows_data();
    void keyWindows();
    void roundTripEveryNonce_data();
    void roundTripEveryNonce();
    void checksumOverScrambledBytes();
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
    // Clears the checksum slot so that only the scrambler writes it.
    f[15] = 0;
    request ? ScrambleRequest(f.data()) : ScrambleReply(f.data());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(f.data()), FrameSize).toHex().toUpper(), wire);
    QVERIFY(FrameChecksumMatches(f.data()));

    request ? UnscrambleRequest(f.data()) : UnscrambleReply(f.data());
    Frame expected = frameFrom(clear);
    // Only bytes 0 to 14 are compared; byte 15 holds the checksum after unscrambling.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(f.data()), 15).toHex().toUpper(),
             QByteArray(reinterpret_cast<const char *>(expected.data()), 15).toHex().toUpper());
}

void TestFrameCodec::keyWindows_data()
{
    QTest::addColumn<int>("nonce");
    QTest::addColumn<int>("window");
    for (int n : {0, 1, 2, 3, 4, 5, 127, 253, 254, 255})
        QTest::newRow(qPrintable(QStringLiteral("nonce %1").arg(n))) << n << n % 3;
}

void TestFrameCodec::keyWindows()
{
    QFETCH(int, nonce);
    QFETCH(int, window);
    const std::uint8_t n = std::uint8_t(nonce);
    // k[i] reads FrameKey[window + i], so neighbouring windows share most of their entries.
    const std::uint8_t *k = FrameKey + window;

    // An all-zero clear request: the wire bytes are the masks themselves.
    Frame req{};
    req[5] = n;
    ScrambleRequest(req.data());
    QCOMPARE(int(req[5]), nonce);
    QCOMPARE(int(req[0]), (k[0] + n) & 0xFF);                // wraps above 0xFF
    QCOMPARE(int(req[1]), (std::uint8_t(~n) - k[1]) & 0xFF); // n = 0xFF: 0 - K1
    // Byte 2's mask chains on the already scrambled byte 0, so the bytes must be scrambled in
    // order.
    QCOMPARE(int(req[2]), k[2] ^ req[0]);
    QCOMPARE(int(req[7]), (k[5] * n) & 0xFF); // low 8 bits of the product
    // Same key entry as byte 7, but added instead of multiplied.
    QCOMPARE(int(req[8]), (k[5] + n) & 0xFF);
    QCOMPARE(int(req[14]), std::uint8_t(~k[11]) ^ req[2]);

    Frame rep{};
    rep[4] = n;
    ScrambleReply(rep.data());
    QCOMPARE(int(rep[4]), nonce);
    QCOMPARE(int(rep[0]), (k[0] + n) & 0xFF);
    // A reply uses other formulas than a request: byte 5 is the inverted key XOR scrambled byte 2.
    QCOMPARE(int(rep[5]), std::uint8_t(~k[5]) ^ rep[2]);
    // The multiplier is the scrambled status byte, not the nonce as in requests.
    QCOMPARE(int(rep[7]), (k[5] * rep[5]) & 0xFF);
    // ~x + 1 is -x modulo 256, so this is k[11] - rep[1] cut to 8 bits.
    QCOMPARE(int(rep[14]), (k[11] + 1 + std::uint8_t(~rep[1])) & 0xFF);
}

void TestFrameCodec::roundTripEveryNonce_data()
{
    QTest::addColumn<bool>("request");
    QTest::newRow("requests") << true;
    QTest::newRow("replies") << false;
}

void TestFrameCodec::roundTripEveryNonce()
{
    QFETCH(bool, request);
    // A fixed seed gives every run the same frames, so a failure repeats. Each byte comes from
    // bits 16 to 23 of the state.
    std::uint32_t seed = 12345;
    for (int n = 0; n < 256; ++n) {
        Frame clear{};
        for (std::size_t i = 0; i < 15; ++i) {
            seed = seed * 1103515245u + 12345u;
            clear[i] = std::uint8_t(seed >> 16);
        }
        // The nonce is written after the random fill, so every value from 0 to 255 is used once.
        clear[request ? 5 : 4] = std::uint8_t(n);
        Frame f = clear;
        request ? ScrambleRequest(f.data()) : ScrambleReply(f.data());
        QVERIFY(FrameChecksumMatches(f.data()));
        QCOMPARE(int(f[request ? 5 : 4]), n);
        request ? UnscrambleRequest(f.data()) : UnscrambleReply(f.data());
        // The failure message names the nonce that broke the round trip.
        QVERIFY2(std::equal(f.begin(), f.begin() + 15, clear.begin()), qPrintable(QString::number(n)));
    }
}

void TestFrameCodec::checksumOverScrambledBytes()
{
    Frame f = frameFrom("FA5AF000100100123456789ABCDEF000");
    // The sum over the clear bytes, kept to show that the wire checksum differs from it.
    const std::uint8_t clearSum = FrameChecksum(f.data(), 15);
    ScrambleReply(f.data());
    QCOMPARE(int(f[15]), int(FrameChecksum(f.data(), 15)));
    QVERIFY(f[15] != clearSum);
    // Flipping one bit of the checksum alone must make the check fail.
    f[15] ^= 1;
    QVERIFY(!FrameChecksumMatches(f.data()));
}

QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_framecodec.moc"
