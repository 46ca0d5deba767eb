// The frame layout's names against the bytes they stand for, written out
// here by hand, and the host's request builder against clear frames worked
// out by hand: the engine and the host both take their layout from these
// names, so only a check like this one sees a wrong value.

#include <QtTest>

#include "protocol/boardframe.h"

namespace {

// Writes the bytes as upper-case hex with no separators, the form the expected strings are written
// in.
QByteArray hex(const std::uint8_t *bytes, int size)
{
    return QByteArray(reinterpret_cast<const char *>(bytes), size).toHex().toUpper();
}

} // namespace

class TestBoardFrame : public QObject
{
    Q_OBJECT

private slots:
    void commandCodes_data();
    void commandCodes();
    void layout();
    void builtRequests_data();
    void builtRequests();
};

void TestBoardFrame::commandCodes_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("byte");
    QTest::newRow("SetBit") << int(BoardCommand::SetBit) << 0x01;
    QTest::newRow("ClearBit") << int(BoardCommand::ClearBit) << 0x02;
    QTest::newRow("CancelDelayOff") << int(BoardCommand::CancelDelayOff) << 0x04;
    QTest::newRow("ReadGroup") << int(BoardCommand::ReadGroup) << 0x07;
    QTest::newRow("ReportState") << int(BoardCommand::ReportState) << 0x08;
    QTest::newRow("Resync") << int(BoardCommand::Resync) << 0x09;
    QTest::newRow("AllOnes") << int(BoardCommand::AllOnes) << 0x0A;
    QTest::newRow("PulserSetup") << int(BoardCommand::PulserSetup) << 0x0B;
    QTest::newRow("StopAll") << int(BoardCommand::StopAll) << 0x10;
    QTest::newRow("WriteGroup") << int(BoardCommand::WriteGroup) << 0x11;
    QTest::newRow("DelayOff100ms") << int(BoardCommand::DelayOff100ms) << 0x12;
    QTest::newRow("DelayOff500ms") << int(BoardCommand::DelayOff500ms) << 0x13;
    QTest::newRow("DelayOff1s") << int(BoardCommand::DelayOff1s) << 0x14;
    QTest::newRow("MarkStatus07") << int(BoardCommand::MarkStatus07) << 0x15;
    QTest::newRow("MarkStatus03") << int(BoardCommand::MarkStatus03) << 0x16;
}

void TestBoardFrame::commandCodes()
{
    QFETCH(int, command);
    QFETCH(int, byte);
    // Each row pairs an enumerator with the byte written out by hand, so a wrong code fails under
    // the name of its own row.
    QCOMPARE(command, byte);
}

void TestBoardFrame::layout()
{
    // Hex of the full sizeof, so this also checks the header length: four bytes.
    QCOMPARE(hex(RequestHeader, int(sizeof RequestHeader)), QByteArray("FA5A53FF"));
    QCOMPARE(RequestField::Command, 4);
    QCOMPARE(RequestField::Nonce, 5);
    QCOMPARE(RequestField::Param, 6);
    QCOMPARE(RequestField::Data, 7);
    // BitNumber and PulseCount share offset 7 with Data, and OutputWord shares 11 with
    // PulseNegativeMs: each command fills the same data area in its own way.
    QCOMPARE(RequestField::BitNumber, 7);
    QCOMPARE(RequestField::OutputWord, 11);
    QCOMPARE(RequestField::PulseCount, 7);
    QCOMPARE(RequestField::PulsePositiveMs, 9);
    QCOMPARE(RequestField::PulseNegativeMs, 11);
    QCOMPARE(RequestField::PulseFirstMs, 13);
    // The checksum is the last byte, so the clear content of a frame is bytes 0 to 14.
    QCOMPARE(RequestField::Checksum, 15);
    QCOMPARE(int(PulseSelector::AllChannels), 0x0F);
    QCOMPARE(int(PulseSelector::Positive), 0x10);

    // Only two bytes, which both headers share; byte 2 of a reply is its frame number.
    QCOMPARE(hex(ReplyHeader, int(sizeof ReplyHeader)), QByteArray("FA5A"));
    QCOMPARE(ReplyField::FrameNo, 2);
    QCOMPARE(ReplyField::Zero, 3);
    QCOMPARE(ReplyField::Nonce, 4);
    QCOMPARE(ReplyField::Status, 5);
    QCOMPARE(ReplyField::Param, 6);
    QCOMPARE(ReplyField::Data, 7);
    QCOMPARE(ReplyField::InputWord, 7);
    QCOMPARE(ReplyField::OutputWord, 11);
    QCOMPARE(ReplyField::PulseFlags, 7);
    QCOMPARE(int(ReplyStatus::Idle), 0x00);
    QCOMPARE(int(ReplyStatus::Accepted), 0x01);
    QCOMPARE(int(ReplyStatus::Marked03), 0x03);
    QCOMPARE(int(ReplyStatus::Marked07), 0x07);
    QCOMPARE(int(ReplyStatus::AllOnes), 0x09);
    QCOMPARE(int(ReplyStatus::PulseReportBit), 0x10);
    QCOMPARE(int(ReplyStatus::PulseSetup), 0x11);
    QCOMPARE(int(ReplyStatus::Heartbeat), 0xFF);
    QCOMPARE(int(PulseReport::Finished), 0x00);
    QCOMPARE(int(PulseReport::SetUp), 0x01);

    // The remaining bytes are zero. These two frames differ only in bytes 2 and 3, so the header
    // checks must look past the shared FA 5A to tell them apart.
    const std::uint8_t reply[FrameSize] = {0xFA, 0x5A, 0x07, 0x00};
    QVERIFY(ReplyHeaderMatches(reply));
    QVERIFY(!RequestHeaderMatches(reply));
    const std::uint8_t request[FrameSize] = {0xFA, 0x5A, 0x53, 0xFF};
    QVERIFY(RequestHeaderMatches(request));
    QVERIFY(!ReplyHeaderMatches(request));
}

void TestBoardFrame::builtRequests_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("clear");      // bytes 0 to 14, in hex
    QTest::addColumn<QByteArray>("handWorked"); // the whole frame as sent, where worked out

    // Builds the wire frame with the given nonce and stores it as hex next to the command and the
    // expected clear bytes. An empty handWorked skips the whole-frame comparison.
    const auto row = [](const char *name, const BoardRequest &r, std::uint8_t nonce, const char *clear,
                        const char *handWorked = "") {
        const BoardRequest::Wire w = r.wire(nonce);
        QTest::newRow(name) << hex(w.data(), int(FrameSize)) << int(r.command()) << QByteArray(clear)
                            << QByteArray(handWorked);
    };
    // Header, command, nonce, parameter, data.
    row("set bit 5", BoardRequest::writeBit(0, 5, true), 0xFF,
        "FA5A53FF 01 FF 00 00000005 00000000", "C14504EF2DFF4348B7BB671E2939A2AB");
    // ClearBit 0x02 with group 2 in the parameter byte, and bit 37 as 0x00000025 in bytes 7 to 10.
    row("clear bit 37 of group 2", BoardRequest::writeBit(2, 37, false), 0x10,
        "FA5A53FF 02 10 02 00000025 00000000");
    row("read group 0", BoardRequest::readGroup(0), 0x01,
        "FA5A53FF 07 01 00 00000000 00000000");
    row("resync", BoardRequest::resync(), 0x80,
        "FA5A53FF 09 80 00 00000000 00000000");
    // The count of seven 500 ms steps goes in the parameter byte, and the data stays zero.
    row("delay off 7 x 500 ms", BoardRequest::delayOff(BoardCommand::DelayOff500ms, 7), 0x33,
        "FA5A53FF 13 33 07 00000000 00000000");
    // The parameter is channel 3 with PulseSelector::Positive, 0x03 | 0x10 = 0x13. The four values
    // follow high byte first at offsets 7, 9, 11 and 13.
    row("pulse channel 3 positive", BoardRequest::pulserSetup(3, true, 0x0102, 0x0304, 0x0506, 0x0708), 0x44,
        "FA5A53FF 0B 44 13 0102 0304 0506 0708");
    // A negative pulse leaves the 0x10 bit clear, so the parameter is 0x01.
    row("pulse channel 9 is 1, negative", BoardRequest::pulserSetup(9, false, 2, 10, 20, 5), 0x00,
        "FA5A53FF 0B 00 01 0002 000A 0014 0005");
    row("any byte, data by hand",
        BoardRequest(BoardCommand(0x42), 0x9C).put8(7, 0xA1).put16(9, 0xB2C3).put32(11, 0xD4E5F607u), 0x5E,
        "FA5A53FF 42 5E 9C A1 00 B2C3 D4E5F607");
}

void TestBoardFrame::builtRequests()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, command);
    QFETCH(QByteArray, clear);
    QFETCH(QByteArray, handWorked);

    // fromHex skips the spaces that group the fields in the clear strings.
    const QByteArray expected = QByteArray::fromHex(clear);
    // Fifteen bytes: the checksum is not part of a clear string.
    QCOMPARE(expected.size(), 15);
    // Offset 4 of the clear frame is the command byte, and it must agree with what the request
    // reports.
    QCOMPARE(command, int(std::uint8_t(expected.at(4))));
    if (!handWorked.isEmpty())
        QCOMPARE(wire, handWorked);
    std::uint8_t f[FrameSize];
    const QByteArray bytes = QByteArray::fromHex(wire);
    QCOMPARE(bytes.size(), int(FrameSize));
    std::memcpy(f, bytes.constData(), FrameSize);
    // The checksum is checked on the wire bytes, before anything is unscrambled.
    QVERIFY(FrameChecksumMatches(f));
    UnscrambleRequest(f);
    QCOMPARE(hex(f, 15), expected.toHex().toUpper());
}

QTEST_GUILESS_MAIN(TestBoardFrame)
#include "tst_boardframe.moc"
