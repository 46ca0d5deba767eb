/*
 * End-to-end tests of ModbusServer. Rig puts fake cards behind a CardHub, starts the hub, then
 * starts a ModbusServer listening on a loopback port chosen by the OS. ModbusTestClient then sends
 * raw PDUs to that port. Tests check the exception code or reply bytes, the commands each fake
 * card recorded, the hub's log lines and the server's counters. Data tables cover the register map
 * edges, link-down, read-only and failing-card states, and the client allow list and client limit.
 * A held card write is checked not to block other clients.
 */
#include "gateway/modbus/modbusserver.h"
#include "platform/core/boardstatus.h"
#include "tests/gateway/fakehub.h"
#include "tests/gateway/modbustestclient.h"

#include <QTest>

#include <future>
#include <memory>
#include <mutex>

namespace {

// Upper bound for every qWaitFor, so a condition that never comes true fails the test instead of
// hanging it. It matches the client's 30 s response timeout.
constexpr int HangMs = 30000;

// Fake cards behind a hub behind a Modbus server on a free loopback port.
struct Rig : FakeHub
{
    explicit Rig(int count, ModbusServer::Options options = {}, bool readOnly = false, int groups = 1)
        : FakeHub(count, hubOptions(readOnly), groups)
    {
        // Port 0 lets the OS choose a free port; tests read it back through server->port().
        options.port = 0;
        server = std::make_unique<ModbusServer>(*hub, options, sink());
        QString error;
        // The error text is dropped; each test checks listening itself.
        listening = server->listen(error);
        // The hub is started before the server, so the server's first requests already find a
        // running hub.
        hub->start();
        server->start();
    }

    static CardHub::Options hubOptions(bool readOnly)
    {
        // Only readOnly differs from the fake hub's quick defaults.
        CardHub::Options options = quickOptions();
        options.readOnly = readOnly;
        return options;
    }

    bool allUp() { return waitAllUp(); }

    // Before the hub goes: its clients may still be waiting for it.
    std::unique_ptr<ModbusServer> server;
    bool listening = false;
};

} // namespace

class TestModbusServer : public QObject
{
    Q_OBJECT

private slots:
    void exceptions_data();
    void exceptions();
    void readsShowWhatTheCardReported();
    void writesReachTheCard_data();
    void writesReachTheCard();
    void generatorsAndDelayedSwitchOff_data();
    void generatorsAndDelayedSwitchOff();
    void slowWriteHoldsUpNoOtherRequest();
    void clientFilter_data();
    void clientFilter();
    void refusedClientsAreClosedAndLogged_data();
    void refusedClientsAreClosedAndLogged();
    void countersByFunctionAndException();
};

void TestModbusServer::exceptions_data()
{
    // pdu: function and fields in hex. state: "" (link up), "down" (link
    // down), "read-only", or a status every card command returns.
    QTest::addColumn<int>("unit");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("code");
    QTest::newRow("read exception status") << 1 << hex("07") << "" << 1;
    QTest::newRow("read/write registers") << 1 << hex("17 0000 0001 0000 0001 02 0000") << "" << 1;
    QTest::newRow("device identification") << 1 << hex("2B 0E 01 00") << "" << 1;
    QTest::newRow("no function: closed") << 1 << hex("81 02") << "" << -1;
    // Units 9 and 0 name no card, so the gateway reports an unavailable path rather than a bad
    // address.
    QTest::newRow("unknown unit") << 9 << hex("01 0000 0008") << "" << 10;
    QTest::newRow("unit 0") << 0 << hex("01 0000 0008") << "" << 10;
    QTest::newRow("coils: count 0") << 1 << hex("01 0000 0000") << "" << 3;
    QTest::newRow("coils: count 2001") << 1 << hex("01 0000 07D1") << "" << 3;
    QTest::newRow("coils: past the last line") << 1 << hex("01 0000 0021") << "" << 2;
    // Coil 31 is the last of the 32 lines in a group.
    QTest::newRow("coils: the last line") << 1 << hex("01 001F 0001") << "" << 0;
    QTest::newRow("inputs: past the last line") << 1 << hex("02 0020 0001") << "" << 2;
    // The outputs are packed into holding registers 0 and 1; starting at 1 with a count of 2
    // reaches 2.
    QTest::newRow("holding: the packed outputs") << 1 << hex("03 0000 0002") << "" << 0;
    QTest::newRow("holding: past the packed outputs") << 1 << hex("03 0001 0002") << "" << 2;
    // 126 registers is over the read limit of 125.
    QTest::newRow("holding: count 126") << 1 << hex("03 00C8 007E") << "" << 3;
    // 0xC8 is 200 and 0x41 is 65, covering registers 200 to 264. That is eight 8-register
    // generator blocks (200 to 263) plus the delay register at 0x108 (264). Starting at 199 or
    // reading 265 is refused.
    QTest::newRow("holding: generators and delay") << 1 << hex("03 00C8 0041") << "" << 0;
    QTest::newRow("holding: past the delay") << 1 << hex("03 0108 0002") << "" << 2;
    QTest::newRow("holding: before the generators") << 1 << hex("03 00C7 0002") << "" << 2;
    // Status registers run from 100 (0x64) to 107, so 9 registers from 100 overrun.
    QTest::newRow("input registers: status") << 1 << hex("04 0064 0008") << "" << 0;
    QTest::newRow("input registers: past the status") << 1 << hex("04 0064 0009") << "" << 2;
    // 101 registers from 0 cross the gap between the packed inputs and the status block.
    QTest::newRow("input registers: gap") << 1 << hex("04 0000 0065") << "" << 2;
    // A single-coil value must be FF00 or 0000; anything else is a bad value.
    QTest::newRow("coil: value 0x1234") << 1 << hex("05 0003 1234") << "" << 3;
    QTest::newRow("coil: past the last line") << 1 << hex("05 0020 FF00") << "" << 2;
    QTest::newRow("coils: count 0 written") << 1 << hex("0F 0000 0000 00") << "" << 3;
    // 9 coils need 2 data bytes, but the byte count says 1.
    QTest::newRow("coils: byte count short") << 1 << hex("0F 0000 0009 01 FF") << "" << 3;
    QTest::newRow("coils: written past the last line") << 1 << hex("0F 001F 0002 01 03") << "" << 2;
    QTest::newRow("register: past the packed outputs") << 1 << hex("06 0002 0001") << "" << 2;
    // Register 200 only takes 0 or 1, 201 refuses 0, 205 (0xCD) refuses 2 and 206 is a spare field
    // that accepts no write.
    QTest::newRow("register: run 2") << 1 << hex("06 00C8 0002") << "" << 3;
    QTest::newRow("register: count 0") << 1 << hex("06 00C9 0000") << "" << 3;
    QTest::newRow("register: polarity 2") << 1 << hex("06 00CD 0002") << "" << 3;
    QTest::newRow("register: spare field") << 1 << hex("06 00CE 0001") << "" << 3;
    // 0x0B is 11 tenths of a second and is refused, as is 0. The values 7, 25 and 90 succeed in
    // generatorsAndDelayedSwitchOff_data.
    QTest::newRow("register: delay 1.1 s") << 1 << hex("06 0108 000B") << "" << 3;
    QTest::newRow("register: delay 0") << 1 << hex("06 0108 0000") << "" << 3;
    // 124 registers is over the write limit of 123; the next row's count of 2 needs 4 data bytes,
    // not 2.
    QTest::newRow("registers: count 124") << 1 << hex("10 00C8 007C 00") << "" << 3;
    QTest::newRow("registers: byte count wrong") << 1 << hex("10 0000 0002 02 0001") << "" << 3;
    QTest::newRow("registers: across the gap") << 1 << hex("10 00C7 0002 04 0000 0000") << "" << 2;
    // With the link down, anything that needs the card's data or a card command gets 11. The
    // status block (100-107) is still served.
    QTest::newRow("link down: coils") << 1 << hex("01 0000 0008") << "down" << 11;
    QTest::newRow("link down: packed inputs") << 1 << hex("04 0000 0002") << "down" << 11;
    QTest::newRow("link down: generators") << 1 << hex("03 00C8 0008") << "down" << 11;
    QTest::newRow("link down: status still read") << 1 << hex("04 0064 0008") << "down" << 0;
    QTest::newRow("link down: coil written") << 1 << hex("05 0000 FF00") << "down" << 11;
    QTest::newRow("link down: generator started") << 1 << hex("06 00C8 0001") << "down" << 11;
    // Read-only refuses every write function as illegal (1), but reads still succeed.
    QTest::newRow("read-only: coil") << 1 << hex("05 0000 FF00") << "read-only" << 1;
    QTest::newRow("read-only: coils") << 1 << hex("0F 0000 0002 01 03") << "read-only" << 1;
    QTest::newRow("read-only: register") << 1 << hex("06 0000 0001") << "read-only" << 1;
    QTest::newRow("read-only: registers") << 1 << hex("10 00C9 0001 02 0005") << "read-only" << 1;
    QTest::newRow("read-only: reads go on") << 1 << hex("01 0000 0020") << "read-only" << 0;
    // A numeric state makes every card command return that status. Statuses 15 and 22 surface as
    // 4, 21 as 11, and 14 on a generator stop counts as success.
    QTest::newRow("card times out") << 1 << hex("05 0001 FF00") << "15" << 4;
    QTest::newRow("card write fails") << 1 << hex("0F 0000 0002 01 03") << "22" << 4;
    QTest::newRow("generator not started") << 1 << hex("06 00C8 0001") << "15" << 4;
    QTest::newRow("link lost during the write") << 1 << hex("06 0000 0003") << "21" << 11;
    QTest::newRow("stopping an idle generator") << 1 << hex("06 00C8 0000") << "14" << 0;
}

void TestModbusServer::exceptions()
{
    QFETCH(int, unit);
    QFETCH(QByteArray, pdu);
    QFETCH(QString, state);
    QFETCH(int, code);
    // Two cards, so the follow-up request to unit 2 reaches a card that the row's state leaves
    // alone.
    Rig rig(2, {}, state == QLatin1String("read-only"));
    QVERIFY(rig.listening);
    QVERIFY(rig.allUp());
    FakeCard &card = *rig.cards[0];
    if (state == QLatin1String("down")) {
        card.setConnected(false);
        // Waits until the hub itself sees the link down; otherwise the request could still find it
        // up.
        QVERIFY(QTest::qWaitFor([&] { return !rig.hub->state(0).linkUp; }, HangMs));
    } else if (!state.isEmpty() && state != QLatin1String("read-only")) {
        card.setCommandStatus(state.toInt());
    }
    ModbusTestClient client(rig.server->port());
    QVERIFY(client.connected);
    // Unit 9 must be the only unknown unit, so no row may use unit 2 as its failing unit.
    QCOMPARE(client.request(unit, pdu), code);
    // A refused request changes nothing, and only a card's refusal reaches it.
    if (code != 0 && code != 4 && code != 11)
        QVERIFY(card.calls().isEmpty());
    // The connection serves on after an exception.
    if (code >= 0)
        QCOMPARE(client.request(2, hex("04 0064 0001")), 0);
}

void TestModbusServer::readsShowWhatTheCardReported()
{
    Rig rig(1, {}, false, 2);
    QVERIFY(rig.allUp());
    FakeCard &card = *rig.cards[0];
    // Group 0 reports inputs 0x80000005 (bits 0, 2 and 31) and outputs 0x00010002 (bits 1 and 16).
    QVERIFY(card.report(0, 0x80000005u, 0x00010002u));
    QVERIFY(card.report(1, 0x00000100u, 0x40000000u));
    // Waiting on the report counter makes sure the hub has taken in both reports before any read.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).counters.reports == 3; }, HangMs));
    ModbusTestClient client(rig.server->port());
    QByteArray reply;
    // Discrete inputs 0-40: lines 0, 2, 31 and 40 (line 8 of group 1).
    QCOMPARE(client.request(1, hex("02 0000 0029"), &reply), 0);
    // 41 bits fill 6 bytes, least significant coil first. Byte 0 is 05 for bits 0 and 2, byte 3 is
    // 80 for bit 31, and byte 5 is 01 for bit 40.
    QCOMPARE(reply, hex("02 06 05 00 00 80 00 01"));
    // Coil 62 (line 30 of group 1); coils 0-17 (lines 1 and 16).
    QCOMPARE(client.request(1, hex("01 003E 0001"), &reply), 0);
    QCOMPARE(reply, hex("01 01 01"));
    QCOMPARE(client.request(1, hex("01 0000 0012"), &reply), 0);
    QCOMPARE(reply, hex("01 03 02 00 01"));
    QCOMPARE(client.request(1, hex("04 0000 0004"), &reply), 0);
    // Each 32-bit word becomes two registers, low half first: inputs 0x80000005 read as 0005 8000,
    // then group 1's 0x100 as 0100 0000.
    QCOMPARE(reply, hex("04 08 0005 8000 0100 0000"));
    QCOMPARE(client.request(1, hex("03 0000 0004"), &reply), 0);
    QCOMPARE(reply, hex("03 08 0002 0001 0000 4000"));
    // Link, frame 2, type 7, firmware 12, three reports, none lost.
    QCOMPARE(client.request(1, hex("04 0064 0008"), &reply), 0);
    QCOMPARE(reply, hex("04 10 0001 0002 0007 000C 0000 0003 0000 0000"));
    // The jump from frame 2 to frame 9 moves the report count to 4 and the last status register to
    // 6, the number of frames from 3 to 8.
    QVERIFY(card.report(0, 0, 0, 9));
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).frame == 9; }, HangMs));
    QCOMPARE(client.request(1, hex("04 0066 0006"), &reply), 0);
    QCOMPARE(reply, hex("04 0C 0007 000C 0000 0004 0000 0006"));
}

void TestModbusServer::writesReachTheCard_data()
{
    QTest::addColumn<quint32>("before");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<quint32>("after");
    // before and after are the outputs word of group 0. A single coil write reaches the card even
    // when the coil is already on.
    QTest::newRow("coil on") << 0u << hex("05 0005 FF00") << hex("05 0005 FF00") << QStringList{"writeBit 5 1"} << 0x20u;
    QTest::newRow("coil off") << 0x21u << hex("05 0000 0000") << hex("05 0000 0000") << QStringList{"writeBit 0 0"} << 0x20u;
    QTest::newRow("coil already on") << 0x20u << hex("05 0005 FF00") << hex("05 0005 FF00") << QStringList{"writeBit 5 1"} << 0x20u;
    // Coils 2 to 11 from bytes FC 00: coils 2-3 go off, coils 4-9 on, 10-11 stay off. Only the six
    // that change, plus 2 and 3, are written: 0x0F becomes 0x3F3.
    QTest::newRow("coils, the changed ones") << 0x0Fu << hex("0F 0002 000A 02 FC 00") << hex("0F 0002 000A")
                                             << QStringList{"writeBit 2 0", "writeBit 3 0", "writeBit 4 1",
                                                            "writeBit 5 1", "writeBit 6 1", "writeBit 7 1",
                                                            "writeBit 8 1", "writeBit 9 1"}
                                             << 0x3F3u;
    // Register 0 is the low half. 0003 to 0006 clears bit 0 and sets bit 2, and bit 1 is left
    // alone since it does not change.
    QTest::newRow("packed register") << 0x00010003u << hex("06 0000 0006") << hex("06 0000 0006")
                                     << QStringList{"writeBit 0 0", "writeBit 2 1"} << 0x00010006u;
    // Register 1 is the high half, so 8001 there sets bits 16 and 31.
    QTest::newRow("packed high register") << 0u << hex("06 0001 8001") << hex("06 0001 8001")
                                          << QStringList{"writeBit 16 1", "writeBit 31 1"} << 0x80010000u;
    QTest::newRow("both packed registers") << 0xFFFFFFFFu << hex("10 0000 0002 04 FFFF 7FFF") << hex("10 0000 0002")
                                           << QStringList{"writeBit 31 0"} << 0x7FFFFFFFu;
}

void TestModbusServer::writesReachTheCard()
{
    QFETCH(quint32, before);
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, calls);
    QFETCH(quint32, after);
    Rig rig(1);
    QVERIFY(rig.allUp());
    FakeCard &card = *rig.cards[0];
    // Sets the card's reported outputs and waits until the hub holds them, so the write starts
    // from a known state.
    QVERIFY(card.report(0, 0, before));
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(0).outputs[0] == before; }, HangMs));
    ModbusTestClient client(rig.server->port());
    QByteArray got;
    QCOMPARE(client.request(1, pdu, &got), 0);
    QCOMPARE(got, reply);
    // The card's calls are compared as soon as the reply arrives; the test relies on a write being
    // acknowledged only after its card commands ran.
    QCOMPARE(card.calls(), calls);
    // Read back at once, from the reported state.
    QCOMPARE(client.request(1, hex("03 0000 0002"), &got), 0);
    // Builds the expected reply from after, low half first. For 0x3F3 it is 03 04 03F3 0000.
    QCOMPARE(got, hex("03 04") + QByteArray::fromHex(QByteArray::number(after & 0xFFFF, 16).rightJustified(4, '0'))
                      + QByteArray::fromHex(QByteArray::number(after >> 16, 16).rightJustified(4, '0')));
    // Exactly one write is logged, tagged with the Modbus origin and the client's loopback
    // address.
    QVERIFY(QTest::qWaitFor([&] { return rig.logLines(" write ").size() == 1; }, HangMs));
    QVERIFY(rig.logLines(" write ")[0].contains("origin=modbus 127.0.0.1:"));
}

void TestModbusServer::generatorsAndDelayedSwitchOff_data()
{
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("block"); // registers 200-207 read afterwards
    // The pulse call's fields map to generator number, then registers 205, 201, 202, 203 and 204.
    // Block 0001 0001 0064 0064 0000 0001 gives "pulse 0 1 1 100 100 0".
    QTest::newRow("start with the defaults") << hex("06 00C8 0001") << QStringList{"pulse 0 1 1 100 100 0"}
                                             << hex("0001 0001 0064 0064 0000 0001 0000 0000");
    QTest::newRow("fields and start in one") << hex("10 00C8 0006 0C 0001 FFFF 0014 001E 0005 0000")
                                             << QStringList{"pulse 0 0 65535 20 30 5"}
                                             << hex("0001 FFFF 0014 001E 0005 0000 0000 0000");
    // Writing fields without register 200 stores them (10 and 50) but sends nothing to the card.
    QTest::newRow("fields only") << hex("10 00C9 0002 04 000A 0032") << QStringList{}
                                 << hex("0000 000A 0032 0064 0000 0001 0000 0000");
    QTest::newRow("stop") << hex("06 00C8 0000") << QStringList{"pulseStop 0"} << hex("0000 0001 0064 0064 0000 0001 0000 0000");
    // Delay rows leave block empty, so only the check of generator 7 and the delay register runs.
    QTest::newRow("delay 0.7 s") << hex("06 0108 0007") << QStringList{"delayOff 18 7"} << QByteArray();
    QTest::newRow("delay 2.5 s") << hex("06 0108 0019") << QStringList{"delayOff 19 5"} << QByteArray();
    QTest::newRow("delay 9 s") << hex("06 0108 005A") << QStringList{"delayOff 20 9"} << QByteArray();
}

void TestModbusServer::generatorsAndDelayedSwitchOff()
{
    QFETCH(QByteArray, pdu);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, block);
    Rig rig(1);
    QVERIFY(rig.allUp());
    ModbusTestClient client(rig.server->port());
    QCOMPARE(client.request(1, pdu), 0);
    QCOMPARE(rig.cards[0]->calls(), calls);
    QByteArray got;
    if (!block.isEmpty()) {
        QCOMPARE(client.request(1, hex("03 00C8 0008"), &got), 0);
        QCOMPARE(got, hex("03 10") + block);
    }
    // Generator 7's block and the delay register, which reads 0.
    QCOMPARE(client.request(1, hex("03 0100 0009"), &got), 0);
    // Generator 7 is never touched, so its block always shows the defaults.
    QCOMPARE(got, hex("03 12 0000 0001 0064 0064 0000 0001 0000 0000 0000"));
}

void TestModbusServer::slowWriteHoldsUpNoOtherRequest()
{
    Rig rig(2);
    QVERIFY(rig.allUp());
    FakeCard &slow = *rig.cards[0];
    // hold() keeps card 0's command from finishing until release(), so the write below stays
    // pending.
    slow.hold();
    ModbusTestClient writer(rig.server->port());
    // The blocking libmodbus call runs on another thread while this one goes on with a second
    // client.
    auto write = std::async(std::launch::async, [&] { return writer.request(1, hex("05 0003 FF00")); });
    // Once the card has recorded the call, the write is known to be in flight inside the server.
    QVERIFY(QTest::qWaitFor([&] { return slow.calls().size() == 1; }, HangMs));

    // Another client reads the same card, and writes another card, meanwhile.
    ModbusTestClient other(rig.server->port());
    QByteArray got;
    QCOMPARE(other.request(1, hex("01 0000 0008"), &got), 0);
    // Coil 3 still reads off, since the card has not reported the held write's result.
    QCOMPARE(got, hex("01 01 00"));
    QCOMPARE(other.request(2, hex("05 0003 FF00")), 0);
    QCOMPARE(rig.cards[1]->calls(), QStringList({"writeBit 3 1"}));
    // Both of the other client's requests finished while the first write is still unanswered.
    QVERIFY(write.wait_for(std::chrono::seconds(0)) != std::future_status::ready);

    slow.release();
    QCOMPARE(write.get(), 0);
    QCOMPARE(other.request(1, hex("01 0000 0008"), &got), 0);
    // After release the write completes, and coil 3 (bit 3, 0x08) reads on.
    QCOMPARE(got, hex("01 01 08"));
}

void TestModbusServer::clientFilter_data()
{
    QTest::addColumn<QStringList>("allow"); // empty: the default
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("default, loopback") << QStringList{} << "127.0.0.1" << true;
    QTest::newRow("default, other loopback") << QStringList{} << "127.3.4.5" << true;
    QTest::newRow("default, IPv6 loopback") << QStringList{} << "::1" << true;
    QTest::newRow("default, mapped loopback") << QStringList{} << "::ffff:127.0.0.1" << true;
    QTest::newRow("default, other host") << QStringList{} << "192.0.2.1" << false;
    QTest::newRow("subnet") << QStringList{"10.0.0.0/8"} << "10.200.1.1" << true;
    QTest::newRow("outside the subnet") << QStringList{"10.0.0.0/8"} << "11.0.0.1" << false;
    QTest::newRow("loopback not kept") << QStringList{"10.0.0.0/8"} << "127.0.0.1" << false;
    QTest::newRow("single address") << QStringList{"192.0.2.7"} << "192.0.2.7" << true;
    QTest::newRow("next to it") << QStringList{"192.0.2.7"} << "192.0.2.8" << false;
    QTest::newRow("second entry") << QStringList{"10.0.0.0/8", "2001:db8::/32"} << "2001:db8::5" << true;
    QTest::newRow("mapped into a subnet") << QStringList{"192.0.2.0/24"} << "::ffff:192.0.2.9" << true;
}

void TestModbusServer::clientFilter()
{
    QFETCH(QStringList, allow);
    QFETCH(QString, client);
    QFETCH(bool, allowed);
    // An empty allow column selects the loopback default. Otherwise the filter starts empty, so
    // entries replace loopback rather than adding to it, as row "loopback not kept" shows.
    ClientFilter filter = allow.isEmpty() ? ClientFilter::loopback() : ClientFilter();
    for (const QString &entry : allow) {
        QString error;
        QVERIFY2(filter.add(entry, error), qPrintable(error));
    }
    // IPv4-mapped IPv6 addresses are matched as their IPv4 form, against both loopback and subnet
    // entries.
    QCOMPARE(filter.allows(QHostAddress(client)), allowed);
    QString error;
    // A prefix of 33 is too long for IPv4, and a host name is refused with the name quoted in the
    // error.
    QVERIFY(!ClientFilter().add(QStringLiteral("10.0.0.0/33"), error));
    QVERIFY(!ClientFilter().add(QStringLiteral("gateway"), error));
    QVERIFY(error.contains(QLatin1String("gateway")));
}

void TestModbusServer::refusedClientsAreClosedAndLogged_data()
{
    QTest::addColumn<QString>("allow");
    QTest::addColumn<int>("maxClients");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not allowed") << "10.0.0.0/8" << 8 << "not allowed by --modbus-allow";
    QTest::newRow("too many") << "" << 1 << "1 clients already";
}

void TestModbusServer::refusedClientsAreClosedAndLogged()
{
    QFETCH(QString, allow);
    QFETCH(int, maxClients);
    QFETCH(QString, reason);
    ModbusServer::Options options;
    options.maxClients = maxClients;
    if (!allow.isEmpty()) {
        options.allow = ClientFilter();
        QString error;
        QVERIFY(options.allow.add(allow, error));
    }
    Rig rig(1, options);
    QVERIFY(rig.allUp());
    std::unique_ptr<ModbusTestClient> first;
    // With a limit of one, a first client takes the only slot. Its successful request shows it is
    // being served before the second client connects.
    if (maxClients == 1) {
        first = std::make_unique<ModbusTestClient>(rig.server->port());
        QCOMPARE(first->request(1, hex("04 0064 0001")), 0);
    }
    ModbusTestClient refused(rig.server->port());
    QVERIFY(refused.connected); // the kernel accepts before the server looks
    // -1 because the server closes the refused connection without answering.
    QCOMPARE(refused.request(1, hex("04 0064 0001")), -1);
    QVERIFY(QTest::qWaitFor([&] { return rig.logLines(" refuse ").size() == 1; }, HangMs));
    QVERIFY(rig.logLines(" refuse ")[0].contains(QStringLiteral("client=127.0.0.1:")));
    QVERIFY(rig.logLines(" refuse ")[0].endsWith(QStringLiteral("reason=") + reason));
    if (first) {
        // Room again once the first has gone.
        first.reset();
        // The server learns of the disconnect asynchronously, so the test waits for the count to
        // drop before connecting again.
        QVERIFY(QTest::qWaitFor([&] { return rig.server->clientCount() == 0; }, HangMs));
        ModbusTestClient later(rig.server->port());
        QCOMPARE(later.request(1, hex("04 0064 0001")), 0);
    }
}

void TestModbusServer::countersByFunctionAndException()
{
    Rig rig(1);
    QVERIFY(rig.allUp());
    ModbusTestClient client(rig.server->port());
    // requests is indexed by function code and exceptions by exception code. Function 1 counts
    // twice, once answered and once refused with 2.
    QCOMPARE(client.request(1, hex("01 0000 0008")), 0);
    QCOMPARE(client.request(1, hex("01 0000 0021")), 2);
    // The unknown unit still counts as a function-3 request and adds exception 10.
    QCOMPARE(client.request(5, hex("03 0000 0001")), 10);
    QCOMPARE(client.request(1, hex("07")), 1);
    const ModbusHandler::Counters c = rig.server->counters();
    QCOMPARE(c.requests[1], std::uint64_t(2));
    QCOMPARE(c.requests[3], std::uint64_t(1));
    QCOMPARE(c.requests[7], std::uint64_t(1));
    QCOMPARE(c.exceptions[1], std::uint64_t(1));
    QCOMPARE(c.exceptions[2], std::uint64_t(1));
    QCOMPARE(c.exceptions[10], std::uint64_t(1));
    // No exception 3 was raised, so its counter stays at 0.
    QCOMPARE(c.exceptions[3], std::uint64_t(0));
}

// Runs without any Qt GUI application object; the tests need only the event loop for qWaitFor.
QTEST_GUILESS_MAIN(TestModbusServer)
#include "tst_modbusserver.moc"
