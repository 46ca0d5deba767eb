// The library's interface is usable from C: a C program switches an output
// of the virtual board.

#include "tests/support/virtualboard.h"

#include <QProcess>
#include <QtTest>

class TestKeldaCClient : public QObject
{
    Q_OBJECT

private slots:
    void switchesAnOutput_data();
    void switchesAnOutput();
    void reportsAFailedOpen();
};

void TestKeldaCClient::switchesAnOutput_data()
{
    QTest::addColumn<int>("line");
    QTest::newRow("line 11") << 11;
    QTest::newRow("line 30") << 30;
}

void TestKeldaCClient::switchesAnOutput()
{
    QFETCH(int, line);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    VirtualBoard board;
    QVERIFY(board.listen());
    // The output must be off beforehand, so the check after the client exits shows that the client
    // switched it on.
    QVERIFY(!board.output(line));

    QProcess client;
    // The client gets the board's address and the line number as its two arguments.
    client.start(QStringLiteral(KELDA_C_CLIENT),
                 {QString::fromStdString(board.address()), QString::number(line)});
    // A client that hangs fails the test after 20 seconds instead of blocking the run.
    QVERIFY(client.waitForFinished(20000));
    // On failure, the client's standard error becomes the message.
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             client.readAllStandardError().constData());
    QVERIFY(board.output(line));
}

void TestKeldaCClient::reportsAFailedOpen()
{
    QProcess client;
    // The port part is not a number, so the client's open fails and it should exit with status 1.
    client.start(QStringLiteral(KELDA_C_CLIENT), {QStringLiteral("127.0.0.1:not-a-port"), QStringLiteral("1")});
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitCode(), 1);
    QVERIFY(client.readAllStandardError().contains("open: status 2"));
}

QTEST_GUILESS_MAIN(TestKeldaCClient)
#include "tst_keldacclient.moc"
