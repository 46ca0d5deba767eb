/*
 * Runs the keldagw gateway as a real process against keldasim card simulators and talks Modbus TCP
 * to it. Helpers build --card arguments from the ports the simulator reports, and they read a
 * card's output word through the simulator's status command. The tests cover refusal to start
 * (exit code and stderr prefix), a clean stop on SIGINT and SIGTERM, and the read-only and client
 * allow-list options. They also cover a card that is lost and restarted while the other cards keep
 * serving, and 64 concurrent clients writing separate coils on 16 cards, checked against the
 * simulator's final outputs and the gateway's write log.
 */
#include "tests/gateway/modbustestclient.h"
#include "tests/keldagw/gatewayprocess.h"
#include "tests/keldasim/simprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

namespace {

// One time-out for every wait on a child process, taken from GatewayProcess.
constexpr int HangMs = GatewayProcess::HangMs;

QStringList cardArguments(const SimProcess &sim, int from, int count)
{
    QStringList arguments;
    for (int k = from; k < from + count; ++k)
        arguments << QStringLiteral("--card") << QStringLiteral("net:127.0.0.1:%1").arg(sim.ports[k]);
    return arguments;
}

// The outputs keldasim's status reports for card.
quint32 simOutputs(SimProcess &sim, int card)
{
    const QStringList lines = sim.command(QStringLiteral("status %1").arg(card));
    static const QRegularExpression outputs(QStringLiteral("outputs 0x([0-9A-Fa-f]{8})"));
    const auto m = outputs.match(lines.value(0));
    // Only the first answer line is searched, for exactly eight hex digits; when it does not
    // match, a fixed non-zero value comes back, so a check against 0 fails instead of passing.
    return m.hasMatch() ? m.captured(1).toUInt(nullptr, 16) : 0xDEADBEEF;
}

} // namespace

class TestKeldagw : public QObject
{
    Q_OBJECT

private slots:
    void refusesToStart_data();
    void refusesToStart();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void frontOptions_data();
    void frontOptions();
    void lostCardAnswers11UntilItIsBack();
    void sixtyFourClientsSixteenCards();
};

void TestKeldagw::refusesToStart_data()
{
    // "INI" stands for a file with ini in it; "BUSY" for a port in use.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrStart");
    // The unknown key is on the sixth line of this INI, so the message points at INI:6.
    QTest::newRow("bad INI line") << QStringList{"-c", "INI"}
                                  << "[gateway]\ncard = 127.0.0.1:8088\nmodbus = 0\n[card0]\nunit = 2\nspeed = 9600\n"
                                  << 2 << "keldagw: INI:6: unknown key speed";
    QTest::newRow("bad option") << QStringList{"--card", "127.0.0.1:8088", "--modbus", "0", "--log", "xml"} << "" << 2
                                << "keldagw: --log: log must be none, text or jsonl";
    // The port is held by the test's own listener, so the gateway cannot bind it and exits with 1,
    // unlike the 2 of option errors.
    QTest::newRow("port in use") << QStringList{"--card", "127.0.0.1:8088", "--modbus", "127.0.0.1:BUSY"} << "" << 1
                                 << "keldagw: cannot listen on 127.0.0.1:BUSY for Modbus TCP: Address already in use";
}

void TestKeldagw::refusesToStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ini);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrStart);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.ini"));
    // The file is written even for rows without INI text; those rows never name it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini.toUtf8());
    file.close();
    // Listening on port 0 lets the system pick a free port, and this server keeps it busy until
    // the test ends.
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    const QString busyPort = QString::number(busy.serverPort());
    // Besides the arguments, only the expected stderr prefix needs its placeholders replaced.
    for (QString *text : {&stderrStart}) {
        text->replace(QStringLiteral("INI"), path);
        text->replace(QStringLiteral("BUSY"), busyPort);
    }
    arguments.replaceInStrings(QStringLiteral("INI"), path);
    arguments.replaceInStrings(QStringLiteral("BUSY"), busyPort);

    QProcess gw;
    // The gateway is started straight from its build path; every row expects it to exit within
    // HangMs.
    gw.start(QStringLiteral(KELDAGW), arguments);
    QVERIFY(gw.waitForFinished(HangMs));
    QCOMPARE(gw.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gw.exitCode(), exitCode);
    const QString error = QString::fromUtf8(gw.readAllStandardError());
    QVERIFY2(error.startsWith(stderrStart), qPrintable(error));
}

void TestKeldagw::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << SIGINT << "SIGINT";
    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM";
}

void TestKeldagw::stopsOnSignal()
{
    QFETCH(int, signal);
    QFETCH(QString, name);
    SimProcess sim;
    // Two cards, so the gateway has two links to wait for before the signal.
    QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("2")}, 2));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim, 0, 2)));
    ModbusTestClient client(gw.port);
    QVERIFY(gw.waitForLink(0, true));
    QVERIFY(gw.waitForLink(1, true));
    // A read of eight coils on unit 2 shows that the gateway is serving before it is signalled.
    QCOMPARE(client.request(2, hex("01 0000 0008")), 0);

    ::kill(pid_t(gw.process.processId()), signal);
    QVERIFY(gw.process.waitForFinished(HangMs));
    // The signal must end the gateway normally with exit code 0, not kill it.
    QCOMPARE(gw.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gw.process.exitCode(), 0);
    gw.readLines();
    QCOMPARE(gw.eventsOf(QStringLiteral("stop")).size(), 1);
    // The stop event names the signal received, for example "SIGTERM" in the SIGTERM row.
    QCOMPARE(gw.eventsOf(QStringLiteral("stop"))[0].value(QStringLiteral("signal")).toString(), name);
    // The client was closed on the way out, and told.
    QCOMPARE(gw.eventsOf(QStringLiteral("disconnect")).size(), 1);
    // The stop and disconnect events may be logged in either order, but nothing may come after
    // them; when this check fails, every event is printed as compact JSON.
    const QString last = gw.events.last().value(QStringLiteral("event")).toString();
    QByteArray all;
    for (const QJsonObject &e : gw.events)
        all += QJsonDocument(e).toJson(QJsonDocument::Compact) + '\n';
    QVERIFY2(last == QLatin1String("disconnect") || last == QLatin1String("stop"), all.constData());
    // -1 means the request got no answer, because the connection went away with the gateway.
    QCOMPARE(client.request(2, hex("01 0000 0008")), -1);
}

void TestKeldagw::frontOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<int>("code");    // -1: closed unanswered
    QTest::addColumn<QString>("log"); // an event that must be in the log
    // Function 05 switches coil 0 on; under --read-only the gateway answers with Modbus exception
    // 1, illegal function.
    QTest::newRow("read-only refuses a write") << QStringList{"--read-only"} << hex("05 0000 FF00") << 1 << "";
    QTest::newRow("read-only still reads") << QStringList{"--read-only"} << hex("01 0000 0020") << 0 << "";
    QTest::newRow("outside --modbus-allow") << QStringList{"--modbus-allow", "192.0.2.0/24"} << hex("01 0000 0020") << -1
                                            << "refuse";
    QTest::newRow("inside --modbus-allow") << QStringList{"--modbus-allow", "192.0.2.0/24", "--modbus-allow", "127.0.0.1"}
                                           << hex("01 0000 0020") << 0 << "connect";
}

void TestKeldagw::frontOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, pdu);
    QFETCH(int, code);
    QFETCH(QString, log);
    SimProcess sim;
    // --control, so that simOutputs can ask the simulator for the card's status.
    QVERIFY(sim.start({QStringLiteral("--control")}, 1));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim, 0, 1) + options));
    QVERIFY(gw.waitForLink(0, true));
    ModbusTestClient client(gw.port);
    QCOMPARE(client.request(1, pdu), code);
    // Every row leaves the card's outputs at 0: reads change nothing, and the refused write must
    // not reach the card.
    QCOMPARE(simOutputs(sim, 0), 0u);
    if (!log.isEmpty()) {
        // The logged event must name the client as the loopback address with some port.
        QVERIFY(gw.waitFor([&log](const QJsonObject &e) {
            return e.value(QStringLiteral("event")).toString() == log
                   && e.value(QStringLiteral("client")).toString().startsWith(QLatin1String("127.0.0.1:"));
        }));
    }
}

void TestKeldagw::lostCardAnswers11UntilItIsBack()
{
    SimProcess steady;
    QVERIFY(steady.start({QStringLiteral("-n"), QStringLiteral("2")}, 2));
    // Held through a pointer so that this card can be destroyed in the middle of the test.
    auto lost = std::make_unique<SimProcess>();
    QVERIFY(lost->start({}, 1));
    const quint16 lostPort = lost->ports[0];
    GatewayProcess gw;
    // The third card uses the plain HOST:PORT form and becomes unit 3.
    QVERIFY(gw.start(cardArguments(steady, 0, 2) + QStringList{"--card", QStringLiteral("127.0.0.1:%1").arg(lostPort)}));
    for (int card = 0; card < 3; ++card)
        QVERIFY(gw.waitForLink(card, true));
    ModbusTestClient client(gw.port);
    // Coil 4 on this card is switched on here, so the restarted card can later be seen to start
    // with it off.
    QCOMPARE(client.request(3, hex("05 0004 FF00")), 0);

    // Whatever the lost card does, the others serve every request.
    int othersFailed = 0;
    // Each poll reads 32 coils from units 1 and 2, counting any non-zero answer as a failure, then
    // asks unit 3 and stops once its code equals expected; qWaitFor repeats the poll until HangMs
    // runs out.
    const auto until = [&](int expected) {
        return QTest::qWaitFor([&] {
            for (int unit = 1; unit <= 2; ++unit)
                othersFailed += client.request(unit, hex("01 0000 0020")) != 0;
            return client.request(3, hex("01 0000 0020")) == expected;
        },
                               HangMs);
    };
    // mark is the number of events logged before the kill, and it goes to both later link waits,
    // which follow the link going down and coming back.
    const int mark = gw.events.size();
    lost->process.kill();
    QVERIFY(lost->process.waitForFinished(HangMs));
    lost.reset();
    // Exception 11 is the Modbus code for a gateway whose target device failed to respond.
    QVERIFY(until(11));
    QVERIFY(gw.waitForLink(2, false, mark));
    // Writes to the lost card are refused with 11 as well.
    QCOMPARE(client.request(3, hex("05 0004 0000")), 11);
    // The gateway's view of the card stays readable: link 0.
    QByteArray status;
    // Function 04 reads one input register at 100 (0x64); the answer echoes 04, a byte count of 2,
    // and the value 0.
    QCOMPARE(client.request(3, hex("04 0064 0001"), &status), 0);
    QCOMPARE(status, hex("04 02 0000"));

    QProcess back;
    // The new simulator takes the lost card's port, so the gateway reaches it again with its
    // original arguments.
    back.start(QStringLiteral(KELDASIM), {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-p"),
                                          QString::number(lostPort), QStringLiteral("--log"), QStringLiteral("none")});
    QVERIFY(back.waitForStarted(HangMs));
    QVERIFY(until(0));
    QVERIFY(gw.waitForLink(2, true, mark));
    // Through the whole loss and return, units 1 and 2 never gave a failed answer.
    QCOMPARE(othersFailed, 0);
    // A fresh card: its output 4 is off again, and writes reach it.
    QByteArray coils;
    QCOMPARE(client.request(3, hex("01 0004 0001"), &coils), 0);
    // Function 01, one byte, all bits 0: coil 4 is off on the fresh card, though it was switched
    // on before the loss.
    QCOMPARE(coils, hex("01 01 00"));
    QCOMPARE(client.request(3, hex("05 0004 FF00")), 0);
    back.terminate();
    QVERIFY(back.waitForFinished(HangMs));
}

void TestKeldagw::sixtyFourClientsSixteenCards()
{
    // 64 clients on 16 cards make four clients per card, each owning 8 of the card's 32 output
    // lines; 40 rounds each give 2560 writes in all.
    constexpr int Cards = 16;
    constexpr int Clients = 64;
    constexpr int Rounds = 40;
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("-n"), QString::number(Cards), QStringLiteral("--control")}, Cards));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim, 0, Cards)));
    for (int card = 0; card < Cards; ++card)
        QVERIFY(gw.waitForLink(card, true));

    // Client c owns eight lines of card c % 16; writes and reads of its own
    // lines interleave with everybody else's.
    std::atomic<int> failures{0};
    std::mutex firstMutex;
    QString first;
    std::vector<std::uint8_t> finalLevels(Clients);
    // Every failure is counted, but only the first caller stores its message, under the mutex.
    const auto fail = [&](const QString &what) {
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(firstMutex);
            first = what;
        }
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c) {
        threads.emplace_back([&, c] {
            const int unit = c % Cards + 1;
            const int base = 8 * (c / Cards);
            ModbusTestClient client(gw.port);
            modbus_set_slave(client.ctx, unit);
            // Seeded with c, so each client's sequence of levels is the same on every run.
            std::mt19937 random{std::uint32_t(c)};
            std::uint8_t levels = 0;
            for (int round = 0; round < Rounds; ++round) {
                int written;
                // One round in three flips a single random line with one write; the other rounds
                // set all eight lines at once, and a count of 8 written is turned into 1 so both
                // paths are checked alike.
                if (round % 3 == 1) {
                    const int line = int(random() % 8);
                    levels ^= std::uint8_t(1u << line);
                    written = modbus_write_bit(client.ctx, base + line, (levels >> line) & 1);
                } else {
                    levels = std::uint8_t(random());
                    std::uint8_t bits[8];
                    for (int i = 0; i < 8; ++i)
                        bits[i] = (levels >> i) & 1;
                    written = modbus_write_bits(client.ctx, base, 8, bits) == 8 ? 1 : -1;
                }
                // Returning ends this client's rounds, and its entry in finalLevels stays 0, but
                // the failure count already fails the test.
                if (written != 1)
                    return fail(QStringLiteral("client %1 round %2: write failed: %3").arg(c).arg(round).arg(modbus_strerror(errno)));
                std::uint8_t coils[8];
                std::uint16_t packed;
                // The same eight lines are read both as coils and through the 16-bit register that
                // packs them: register base / 16, for example register 1 for base 24.
                if (modbus_read_bits(client.ctx, base, 8, coils) != 8
                    || modbus_read_registers(client.ctx, base / 16, 1, &packed) != 1)
                    return fail(QStringLiteral("client %1 round %2: read failed").arg(c).arg(round));
                std::uint8_t read = 0;
                for (int i = 0; i < 8; ++i)
                    read |= std::uint8_t(coils[i] << i);
                // Shifts the client's byte down from the register: bases 8 and 24 take the high
                // byte, bases 0 and 16 the low byte.
                const std::uint8_t fromRegister = std::uint8_t(packed >> (base % 16));
                // Other clients write only other lines, so both reads must match exactly what this
                // client wrote last.
                if (read != levels || fromRegister != levels)
                    return fail(QStringLiteral("client %1 round %2: wrote %3, read coils %4 and register %5")
                                    .arg(c)
                                    .arg(round)
                                    .arg(levels, 2, 16)
                                    .arg(read, 2, 16)
                                    .arg(fromRegister, 2, 16));
            }
            // Each thread writes only its own element, and the elements are read only after every
            // join.
            finalLevels[std::size_t(c)] = levels;
        });
    }
    for (std::thread &t : threads)
        t.join();
    // On failure the message gives the count and the text of the first failure.
    QVERIFY2(failures == 0, qPrintable(QStringLiteral("%1 failures, first: %2").arg(failures.load()).arg(first)));
    for (int card = 0; card < Cards; ++card) {
        // Client c's last byte lands at bit 8 * (c / 16) of the output word of card c % 16; for
        // card 1 these are clients 1, 17, 33 and 49, at bits 0, 8, 16 and 24.
        quint32 expected = 0;
        for (int c = card; c < Clients; c += Cards)
            expected |= quint32(finalLevels[std::size_t(c)]) << (8 * (c / Cards));
        QCOMPARE(simOutputs(sim, card), expected);
    }
    // Every write logged, once its answer has gone.
    QVERIFY(QTest::qWaitFor([&] { return gw.eventsOf(QStringLiteral("write")).size() == Clients * Rounds; }, HangMs));
}

QTEST_GUILESS_MAIN(TestKeldagw)
#include "tst_keldagw.moc"
