/*
 * Tests parseGatewayOptions on command lines and INI files. Each parse row writes its INI text to
 * a temporary file, puts that file's path in place of "INI", and parses with "keldagw" prepended
 * as the program name. The result is compared with either a one-line summary of the options, made
 * by describe(), or the start of the error message. Two more slots check that card units wrap
 * within one byte and that the example INI built into the test parses.
 */
#include "keldagw/gwoptions.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the options say, in one line to compare.
QString describe(const GatewayOptions &o)
{
    QStringList parts;
    for (const CardHub::Card &card : o.cards)
        parts << QStringLiteral("%1=%2/%3").arg(card.name, card.location.text()).arg(card.unit);
    if (o.modbus) {
        parts << QStringLiteral("modbus=%1:%2").arg(o.modbus->host).arg(o.modbus->port);
        parts << QStringLiteral("allow=%1%2")
                     .arg(o.modbus->allow.allows(QHostAddress(QStringLiteral("127.0.0.1"))) ? 1 : 0)
                     .arg(o.modbus->allow.allows(QHostAddress(QStringLiteral("10.1.2.3"))) ? 1 : 0);
    }
    if (o.http) {
        parts << QStringLiteral("http=%1:%2").arg(o.http->host).arg(o.http->port);
        if (!o.http->tokenFile.isEmpty())
            parts << QStringLiteral("token=%1").arg(o.http->tokenFile);
    }
    parts << QStringLiteral("read-only=%1").arg(o.readOnly ? 1 : 0);
    parts << QStringLiteral("log=%1").arg(o.log == LogFormat::None ? "none" : o.log == LogFormat::Text ? "text"
                                                                                                       : "jsonl");
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestGatewayOptions : public QObject
{
    Q_OBJECT

private slots:
    // Sets the version that the -V row expects to see printed.
    void initTestCase() { QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7")); }
    void parse_data();
    void parse();
    void everyUnitIsOneByte();
    void shippedExampleParses();
};

void TestGatewayOptions::parse_data()
{
    // "INI" in the arguments stands for the file written from ini. result:
    // describe() of the options, or the message (its start for errors).
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");

    // A port range gives one card per port, named card0, card1 and so on, with units counting from
    // 1.
    const QString fourCards = "card0=net:127.0.0.1:8088/1 card1=net:127.0.0.1:8089/2 card2=net:127.0.0.1:8090/3 "
                              "card3=net:127.0.0.1:8091/4";
    // A bare port for --modbus listens on 127.0.0.1. With no --modbus-allow, only loopback is
    // allowed ("allow=10").
    QTest::newRow("range and port") << QStringList{"--card", "net:127.0.0.1:8088-8091", "--modbus", "1502"} << ""
                                    << 0 << fourCards + " modbus=127.0.0.1:1502 allow=10 read-only=0 log=text";
    // A location without a transport prefix is taken as net. describe() prints the IPv6 host
    // without brackets.
    QTest::newRow("mixed transports") << QStringList{"--card", "10.0.0.5:502", "--card", "serial:ttyUSB0", "--card",
                                                     "pcie:2", "--modbus", "[::1]:0", "--log", "jsonl", "--read-only"}
                                      << "" << 0
                                      << "card0=net:10.0.0.5:502/1 card1=serial:ttyUSB0/2 card2=pcie:2/3 modbus=::1:0 "
                                         "allow=10 read-only=1 log=jsonl";
    QTest::newRow("allow") << QStringList{"--card", "127.0.0.1:8088", "--modbus", "0.0.0.0:502", "--modbus-allow",
                                          "10.0.0.0/8"}
                           << "" << 0 << "card0=net:127.0.0.1:8088/1 modbus=0.0.0.0:502 allow=01 read-only=0 log=text";
    // In the file, card entries are comma-separated and a range expands in place, giving three
    // cards. [card1] renames the second card and sets its unit to 17. The space-separated allow
    // list admits both probes, and "yes" counts as true.
    QTest::newRow("from the file") << QStringList{"-c", "INI"}
                                   << "[gateway]\ncard = net:127.0.0.1:8088-8089, 127.0.0.1:9000\nmodbus = 1502\n"
                                      "modbus-allow = 127.0.0.1 10.0.0.0/8\nread-only = yes\nlog = none\n"
                                      "[card1]\nname = press_2\nunit = 17\n"
                                   << 0
                                   << "card0=net:127.0.0.1:8088/1 press_2=net:127.0.0.1:8089/17 "
                                      "card2=net:127.0.0.1:9000/3 modbus=127.0.0.1:1502 allow=11 read-only=1 log=none";
    // --card replaces the file's card list, so one card remains, yet [card0]'s name still applies
    // to it. --modbus and --log also win over the file.
    QTest::newRow("command line over the file") << QStringList{"-c", "INI", "--card", "127.0.0.1:7000", "--modbus", "1600",
                                                               "--log", "text"}
                                                << "[gateway]\ncard = 127.0.0.1:8088-8089\nmodbus = 1502\nlog = none\n"
                                                   "[card0]\nname = left\n"
                                                << 0 << "left=net:127.0.0.1:7000/1 modbus=127.0.0.1:1600 allow=10 read-only=0 log=text";
    // An HTTP front alone is enough to serve, and a bare port listens on 127.0.0.1.
    QTest::newRow("http port alone") << QStringList{"--card", "127.0.0.1:8088", "--http", "8081"} << "" << 0
                                     << "card0=net:127.0.0.1:8088/1 http=127.0.0.1:8081 read-only=0 log=text";
    QTest::newRow("http: IPv6 and a token") << QStringList{"--card", "127.0.0.1:8088", "--http", "[::1]:80",
                                                           "--http-token-file", "/etc/t"}
                                            << "" << 0 << "card0=net:127.0.0.1:8088/1 http=::1:80 token=/etc/t read-only=0 log=text";
    QTest::newRow("http beside Modbus") << QStringList{"--card", "127.0.0.1:8088", "--modbus", "1502", "--http", "0.0.0.0:0"}
                                        << "" << 0
                                        << "card0=net:127.0.0.1:8088/1 modbus=127.0.0.1:1502 allow=10 http=0.0.0.0:0 "
                                           "read-only=0 log=text";
    QTest::newRow("http from the file") << QStringList{"-c", "INI"}
                                        << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = 9090\ntoken-file = /run/tok\n"
                                        << 0 << "card0=net:127.0.0.1:1/1 http=127.0.0.1:9090 token=/run/tok read-only=0 log=text";
    QTest::newRow("http: command line over the file") << QStringList{"-c", "INI", "--http", "9191"}
                                                      << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = 9090\n"
                                                      << 0
                                                      << "card0=net:127.0.0.1:1/1 http=127.0.0.1:9191 read-only=0 log=text";
    // 80000 is above the largest TCP port, 65535.
    QTest::newRow("http: bad port") << QStringList{"--card", "127.0.0.1:1", "--http", "80000"} << "" << 2
                                    << "keldagw: --http: not [HOST:]PORT";
    // Host names are refused; only numeric addresses pass.
    QTest::newRow("http: host name") << QStringList{"--card", "127.0.0.1:1", "--http", "localhost:80"} << "" << 2
                                     << "keldagw: --http: not [HOST:]PORT";
    // A token file is refused unless --http is also given.
    QTest::newRow("token without the page") << QStringList{"--card", "127.0.0.1:1", "--modbus", "1", "--http-token-file", "/t"}
                                            << "" << 2 << "keldagw: --http-token-file: a token file without --http";
    QTest::newRow("file: bad listen") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = web\n"
                                      << 2 << "keldagw: INI:4: not [HOST:]PORT";
    QTest::newRow("file: token alone") << QStringList{"-c", "INI", "--modbus", "1"}
                                       << "[gateway]\ncard = 127.0.0.1:1\n[http]\ntoken-file = /t\n"
                                       << 2
                                       << "keldagw: INI:4: a token file without --http";
    QTest::newRow("file: unknown http key") << QStringList{"-c", "INI"}
                                            << "[gateway]\ncard = 127.0.0.1:1\n[http]\nport = 80\n"
                                            << 2
                                            << "keldagw: INI:4: unknown key port";
    // -V prints the version with exit code 0 and no options.
    QTest::newRow("version") << QStringList{"-V"} << "" << 0 << "keldagw 9.8.7";
    QTest::newRow("-v is not the version") << QStringList{"-v"} << "" << 2 << "keldagw: Unknown option 'v'.";
    // At least one card and at least one front are both required.
    QTest::newRow("no card") << QStringList{"--modbus", "1502"} << "" << 2 << "keldagw: no card to serve";
    QTest::newRow("no front") << QStringList{"--card", "127.0.0.1:8088"} << "" << 2 << "keldagw: nothing to serve";
    QTest::newRow("bad card") << QStringList{"--card", "127.0.0.1", "--modbus", "1"} << "" << 2
                              << "keldagw: --card: not HOST:PORT";
    QTest::newRow("bad port") << QStringList{"--card", "127.0.0.1:1", "--modbus", "70000"} << "" << 2
                              << "keldagw: --modbus: not [HOST:]PORT";
    QTest::newRow("host name") << QStringList{"--card", "127.0.0.1:1", "--modbus", "localhost:502"} << "" << 2
                               << "keldagw: --modbus: not [HOST:]PORT";
    QTest::newRow("bad allow") << QStringList{"--card", "127.0.0.1:1", "--modbus", "502", "--modbus-allow", "10/99"}
                               << "" << 2 << "keldagw: --modbus-allow: not an address or a subnet";
    QTest::newRow("allow without modbus") << QStringList{"--card", "127.0.0.1:1", "--modbus-allow", "10.0.0.0/8"} << ""
                                          << 2 << "keldagw: --modbus-allow without --modbus";
    QTest::newRow("bad log") << QStringList{"--card", "127.0.0.1:1", "--modbus", "1", "--log", "loud"} << "" << 2
                             << "keldagw: --log: log must be none, text or jsonl";
    // 1000-1255 already makes 256 cards, so one more card goes over the limit.
    QTest::newRow("too many cards") << QStringList{"--card", "127.0.0.1:1000-1255", "--card", "127.0.0.1:9", "--modbus", "1"}
                                    << "" << 2 << "keldagw: --card: more than 256 cards";
    QTest::newRow("file: unknown group") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\n\n[modbus]\n"
                                         << 2
                                         << "keldagw: INI:4: unknown group [modbus]";
    QTest::newRow("file: unknown key") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nport = 5\n"
                                       << 2
                                       << "keldagw: INI:3: unknown key port";
    QTest::newRow("file: card key") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = 1\n[card0]\nport = 5\n"
                                    << 2 << "keldagw: INI:5: unknown key port";
    QTest::newRow("file: key outside a group") << QStringList{"-c", "INI"} << "modbus = 1\n"
                                               << 2
                                               << "keldagw: INI:1: modbus outside a group";
    QTest::newRow("file: bad value") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = any\n"
                                     << 2
                                     << "keldagw: INI:3: not [HOST:]PORT";
    QTest::newRow("file: bad card") << QStringList{"-c", "INI"} << "; cards\n[gateway]\ncard = 127.0.0.1:1, pcie:99\nmodbus = 1\n"
                                    << 2 << "keldagw: INI:3: not a PCIe card number";
    QTest::newRow("file: read-only") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = 1\nread-only = maybe\n"
                                     << 2 << "keldagw: INI:4: read-only must be true or false";
    // With a single card there is no card1 for the group to name.
    QTest::newRow("file: no such card") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = 1\n[card1]\nname = x\n"
                                        << 2 << "keldagw: INI:4: [card1] names no card";
    QTest::newRow("file: unit 256") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = 1\n[card0]\nunit = 256\n"
                                    << 2 << "keldagw: INI:5: unit must be a Modbus unit ID";
    QTest::newRow("file: name") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\nmodbus = 1\n[card0]\nname = a/b\n"
                                << 2 << "keldagw: INI:5: name must be 1 to 64 letters";
    // The range gives units 1, 2 and 3. Setting card2's unit to 2 collides with card1's default
    // unit.
    QTest::newRow("file: unit taken") << QStringList{"-c", "INI"}
                                      << "[gateway]\ncard = 127.0.0.1:1-3\nmodbus = 1\n[card2]\nunit = 2\n"
                                      << 2
                                      << "keldagw: INI:5: card1 and card2 have the same unit 2";
    // Renaming card0 to "card2" collides with the third card's default name.
    QTest::newRow("file: name taken") << QStringList{"-c", "INI"}
                                      << "[gateway]\ncard = 127.0.0.1:1-3\nmodbus = 1\n[card0]\nname = card2\n"
                                      << 2
                                      << "keldagw: INI:5: card0 and card2 have the same name card2";
    QTest::newRow("file: key twice") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\ncard = 127.0.0.1:2\n"
                                     << 2 << "keldagw: INI:3: key card in [gateway] given again";
    QTest::newRow("file missing") << QStringList{"-c", "/nonexistent/gw.ini"} << "" << 2
                                  << "keldagw: /nonexistent/gw.ini: cannot read";
}

void TestGatewayOptions::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ini);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    // The directory and the INI written into it are removed when dir goes out of scope.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.ini"));
    // The file is written only when the row has INI text. Rows without it never refer to the path.
    if (!ini.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini.toUtf8());
    }
    // Puts the path in place of "INI" inside each argument, and in the expected text for file
    // errors.
    arguments.replaceInStrings(QStringLiteral("INI"), path);
    result.replace(QStringLiteral("INI"), path);
    const GatewayParse parsed = parseGatewayOptions(QStringList{QStringLiteral("keldagw")} + arguments);
    QCOMPARE(parsed.exitCode, exitCode);
    // When options came back, only their summary is compared.
    if (parsed.options) {
        QCOMPARE(describe(*parsed.options), result);
        return;
    }
    // Otherwise the message is compared by its start only. Each failure must also end with the
    // help hint; the version row (exit 0) is not checked for it.
    QVERIFY2(parsed.message.startsWith(result), qPrintable(parsed.message));
    if (exitCode != 0)
        QVERIFY(parsed.message.endsWith(QLatin1String("Try 'keldagw --help'.")));
}

// 256 cards get units 1 to 255, and the 256th wraps to 0: index 254 gets unit 255 and index 255
// gets unit 0.
void TestGatewayOptions::everyUnitIsOneByte()
{
    const GatewayParse parsed = parseGatewayOptions(
        {QStringLiteral("keldagw"), QStringLiteral("--card"), QStringLiteral("127.0.0.1:1000-1255"), QStringLiteral("--modbus"), QStringLiteral("1")});
    QVERIFY(parsed.options);
    QCOMPARE(parsed.options->cards.size(), 256);
    QCOMPARE(parsed.options->cards[254].unit, 255);
    QCOMPARE(parsed.options->cards[255].unit, 0);
}

void TestGatewayOptions::shippedExampleParses()
{
    // KELDAGW_EXAMPLE_INI is supplied by the build as the example file's path. --config is the
    // long form of -c.
    const GatewayParse parsed = parseGatewayOptions(
        {QStringLiteral("keldagw"), QStringLiteral("--config"), QStringLiteral(KELDAGW_EXAMPLE_INI)});
    QVERIFY2(parsed.options, qPrintable(parsed.message));
    QCOMPARE(describe(*parsed.options), QStringLiteral("press1=net:127.0.0.1:8088/1 card1=net:127.0.0.1:8089/2 "
                                                       "card2=net:127.0.0.1:8090/3 card3=net:127.0.0.1:8091/4 "
                                                       "modbus=127.0.0.1:502 allow=10 http=127.0.0.1:8080 read-only=0 "
                                                       "log=text"));
}

QTEST_GUILESS_MAIN(TestGatewayOptions)
#include "tst_gwoptions.moc"
