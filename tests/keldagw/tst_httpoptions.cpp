#include "keldagw/gwoptions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestHttpOptions : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void shippedExampleServesThePage();
};

void TestHttpOptions::parse_data()
{
    // "INI" stands for the file written from ini. result: "HOST:PORT token"
    // ("-" for none, empty when there is no web front), or the start of the
    // error message.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    const QStringList card{"--card", "127.0.0.1:8088"};
    QTest::newRow("port alone") << card + QStringList{"--http", "8081"} << "" << 0 << "127.0.0.1:8081 -";
    QTest::newRow("alone serves the cards") << card + QStringList{"--http", "0"} << "" << 0 << "127.0.0.1:0 -";
    // The brackets around an IPv6 host are dropped in the result, so "[::1]:80" gives host "::1"
    // and port 80.
    QTest::newRow("IPv6 and a token") << card + QStringList{"--http", "[::1]:80", "--http-token-file", "/etc/t"} << ""
                                      << 0 << "::1:80 /etc/t";
    QTest::newRow("beside Modbus") << card + QStringList{"--modbus", "1502", "--http", "0.0.0.0:8080"} << "" << 0
                                   << "0.0.0.0:8080 -";
    QTest::newRow("not asked for") << card + QStringList{"--modbus", "1502"} << "" << 0 << "";
    QTest::newRow("from the file") << QStringList{"-c", "INI"}
                                   << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = 9090\ntoken-file = /run/tok\n"
                                   << 0
                                   << "127.0.0.1:9090 /run/tok";
    // Both the file and the command line give a listen port, and the command line wins: 9191 is
    // used, not the file's 9090.
    QTest::newRow("command line over the file") << QStringList{"-c", "INI", "--http", "9191"}
                                                << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = 9090\n"
                                                << 0
                                                << "127.0.0.1:9191 -";
    // 80000 does not fit a 16-bit port, and a host name is refused in the same way; both are usage
    // errors with exit code 2.
    QTest::newRow("bad port") << card + QStringList{"--http", "80000"} << "" << 2 << "keldagw: --http: not [HOST:]PORT";
    QTest::newRow("host name") << card + QStringList{"--http", "localhost:80"} << "" << 2
                               << "keldagw: --http: not [HOST:]PORT";
    QTest::newRow("token without the page") << card + QStringList{"--modbus", "1", "--http-token-file", "/t"} << "" << 2
                                            << "keldagw: --http-token-file: a token file without --http";
    // File errors name the file and the line: "listen = web" is the fourth line of this INI, hence
    // "INI:4".
    QTest::newRow("file: bad listen") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\n[http]\nlisten = web\n"
                                      << 2 << "keldagw: INI:4: not [HOST:]PORT";
    QTest::newRow("file: token alone") << QStringList{"-c", "INI", "--modbus", "1"}
                                       << "[gateway]\ncard = 127.0.0.1:1\n[http]\ntoken-file = /t\n"
                                       << 2
                                       << "keldagw: INI:4: a token file without --http";
    QTest::newRow("file: unknown key") << QStringList{"-c", "INI"} << "[gateway]\ncard = 127.0.0.1:1\n[http]\nport = 80\n"
                                       << 2 << "keldagw: INI:4: unknown key port";
}

void TestHttpOptions::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ini);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.ini"));
    // Rows without INI text write no file, and none of them mention INI in their arguments.
    if (!ini.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini.toUtf8());
    }
    arguments.replaceInStrings(QStringLiteral("INI"), path);
    // The expected message carries the same path, so a prefix like "INI:4:" is matched against the
    // real file name.
    result.replace(QStringLiteral("INI"), path);
    // The program name is put first, as argv would have it.
    const GatewayParse parsed = parseGatewayOptions(QStringList{QStringLiteral("keldagw")} + arguments);
    QCOMPARE(parsed.exitCode, exitCode);
    // Without options only the message prefix is checked; the exit code was already compared
    // above.
    if (!parsed.options) {
        QVERIFY2(parsed.message.startsWith(result), qPrintable(parsed.message));
        return;
    }
    const auto &http = parsed.options->http;
    // When there is no http part, the null QString is compared, and it equals the empty result of
    // the "not asked for" row.
    QCOMPARE(http ? QStringLiteral("%1:%2 %3")
                        .arg(http->host)
                        .arg(http->port)
                        .arg(http->tokenFile.isEmpty() ? QStringLiteral("-") : http->tokenFile)
                  : QString(),
             result);
}

void TestHttpOptions::shippedExampleServesThePage()
{
    // Uses the long --config form, where the rows above use -c.
    const GatewayParse parsed = parseGatewayOptions(
        {QStringLiteral("keldagw"), QStringLiteral("--config"), QStringLiteral(KELDAGW_EXAMPLE_INI)});
    QVERIFY2(parsed.options, qPrintable(parsed.message));
    QVERIFY(parsed.options->http);
    QCOMPARE(parsed.options->http->host, QStringLiteral("127.0.0.1"));
    QCOMPARE(parsed.options->http->port, quint16(8080));
    QVERIFY(parsed.options->http->tokenFile.isEmpty());
}

QTEST_GUILESS_MAIN(TestHttpOptions)
#include "tst_httpoptions.moc"
