/*
 * Table-driven test of parseCardLocations. Each row gives one command-line argument and expects
 * one of two outcomes: the parsed cards, rendered with text() and joined by spaces, or no cards
 * and an error that starts with a given prefix. The rows cover the default transport, inclusive
 * port ranges, bracketed IPv6, serial and pcie forms, and the arguments that are refused.
 */
#include "gateway/hub/cardlocation.h"

#include <QTest>

class TestCardLocation : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void TestCardLocation::parse_data()
{
    // Cards as "transport:address" joined by spaces, or the start of the error.
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("cards");
    QTest::addColumn<QString>("error");
    // An argument with no transport prefix is expected to come out as a net card.
    QTest::newRow("net by default") << "127.0.0.1:8088"
                                    << "net:127.0.0.1:8088"
                                    << "";
    // Ranges are inclusive on both ends: 8088-8091 gives four cards, one for each port, in
    // ascending order.
    QTest::newRow("range") << "net:127.0.0.1:8088-8091"
                           << "net:127.0.0.1:8088 net:127.0.0.1:8089 net:127.0.0.1:8090 net:127.0.0.1:8091"
                           << "";
    QTest::newRow("range of one") << "10.0.0.7:502-502"
                                  << "net:10.0.0.7:502"
                                  << "";
    QTest::newRow("IPv6") << "net:[::1]:8088"
                          << "net:[::1]:8088"
                          << "";
    QTest::newRow("serial") << "serial:ttyUSB0"
                            << "serial:ttyUSB0"
                            << "";
    QTest::newRow("serial path") << "serial:/dev/ttyS1"
                                 << "serial:/dev/ttyS1"
                                 << "";
    QTest::newRow("pcie") << "pcie:3"
                          << "pcie:3"
                          << "";
    QTest::newRow("no port") << "net:127.0.0.1"
                             << ""
                             << "not HOST:PORT";
    // Port 0 here and 65536 in the next row are refused, while 502 and 8088 are accepted.
    QTest::newRow("port 0") << "127.0.0.1:0"
                            << ""
                            << "not a port";
    QTest::newRow("port too high") << "127.0.0.1:65536"
                                   << ""
                                   << "not a port";
    // The sign is refused even though 80 on its own would be a valid port.
    QTest::newRow("signed port") << "127.0.0.1:+80"
                                 << ""
                                 << "not a port";
    QTest::newRow("host name") << "localhost:8088"
                               << ""
                               << "not an IP address";
    QTest::newRow("IPv6 without brackets") << "::1:8088"
                                           << ""
                                           << "not an IP address";
    QTest::newRow("brackets round IPv4") << "[127.0.0.1]:8088"
                                         << ""
                                         << "not an IP address";
    // A range must not run downwards; row "range too long" spans 257 ports (1000 to 1256) and is
    // refused with the same prefix.
    QTest::newRow("range downwards") << "127.0.0.1:8091-8088"
                                     << ""
                                     << "port range";
    QTest::newRow("range too long") << "127.0.0.1:1000-1256"
                                    << ""
                                    << "port range";
    // A dash with nothing after it reports "not a port", not "port range".
    QTest::newRow("half a range") << "127.0.0.1:8088-"
                                  << ""
                                  << "not a port";
    // Card 3 parses but card 16 does not.
    QTest::newRow("pcie card 16") << "pcie:16"
                                  << ""
                                  << "not a PCIe card";
    QTest::newRow("pcie name") << "pcie:x"
                               << ""
                               << "not a PCIe card";
    QTest::newRow("serial without port") << "serial:"
                                         << ""
                                         << "no serial port";
}

void TestCardLocation::parse()
{
    QFETCH(QString, argument);
    QFETCH(QString, cards);
    QFETCH(QString, error);
    QString problem;
    // problem is an out-parameter. Every error row expects an empty card list, so a refused
    // argument yields no cards at all, not the ones parsed before the failure.
    const QVector<CardLocation> locations = parseCardLocations(argument, problem);
    QStringList texts;
    for (const CardLocation &location : locations)
        texts << location.text();
    // Joining an empty list gives "", which is what the cards column holds for error rows.
    QCOMPARE(texts.join(QLatin1Char(' ')), cards);
    if (error.isEmpty())
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    else
        QVERIFY2(problem.startsWith(error), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestCardLocation)
#include "tst_cardlocation.moc"
