/*
 * Checks boardErrorText's English wording for every kind of status. These are known codes,
 * negative codes that share the positive code's text, codes whose message is empty, and codes
 * beyond the table that drop the colon. It then checks the Chinese text with the test catalogue
 * installed app-wide. Last, it checks the two-argument form, where only the translator passed in
 * counts.
 */
#include "platform/api/boarderrortext.h"

#include <QTranslator>
#include <QtTest>

#include <climits>

class TestBoardErrorText : public QObject
{
    Q_OBJECT

private slots:
    void englishTexts_data();
    void englishTexts();
    void chineseText();
    void throughOneTranslator_data();
    void throughOneTranslator();
};

void TestBoardErrorText::englishTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The format is "Error Code(n):message"; a negative code gets the same message as its
    // magnitude, as the rows for 2 and -2 show.
    QTest::newRow("0") << 0 << QStringLiteral("Error Code(0):Success");
    QTest::newRow("1") << 1
                       << QStringLiteral(
                              "Error Code(1):The value of comno exceeds the maximum number of boards 0<=comno<=15");
    QTest::newRow("2") << 2
                       << QStringLiteral(
                              "Error Code(2):Failed to open board: The port does not exist or is already in use");
    QTest::newRow("-2") << -2
                        << QStringLiteral(
                               "Error Code(-2):Failed to open board: The port does not exist or is already in use");
    // These codes give empty text, so the colon stays and nothing follows it.
    QTest::newRow("3 empty") << 3 << QStringLiteral("Error Code(3):");
    QTest::newRow("7 empty") << 7 << QStringLiteral("Error Code(7):");
    QTest::newRow("12 empty") << 12 << QStringLiteral("Error Code(12):");
    QTest::newRow("13") << 13 << QStringLiteral("Error Code(13):Failed to create pulse generator");
    QTest::newRow("-15") << -15 << QStringLiteral("Error Code(-15):Operation timeout");
    QTest::newRow("17") << 17
                        << QStringLiteral(
                               "Error Code(17):The number of pulse generators exceeds the maximum limit (8 units).");
    QTest::newRow("20 empty") << 20 << QStringLiteral("Error Code(20):");
    QTest::newRow("21") << 21 << QStringLiteral("Error Code(21):Not ready");
    QTest::newRow("26") << 26 << QStringLiteral("Error Code(26):Unknown error");
    QTest::newRow("-26") << -26 << QStringLiteral("Error Code(-26):Unknown error");
    // From 27 outward, in both signs, the colon and message are dropped; INT_MAX and INT_MIN get
    // this bare form too.
    QTest::newRow("27") << 27 << QStringLiteral("Error Code(27)");
    QTest::newRow("-27") << -27 << QStringLiteral("Error Code(-27)");
    QTest::newRow("INT_MAX") << INT_MAX << QStringLiteral("Error Code(2147483647)");
    QTest::newRow("INT_MIN") << INT_MIN << QStringLiteral("Error Code(-2147483648)");
}

void TestBoardErrorText::englishTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(boardErrorText(code), text);
}

void TestBoardErrorText::chineseText()
{
    QTranslator translator;
    // KELDA_TEST_CATALOGUE is a path macro set at build time; its text also serves as the failure
    // message.
    QVERIFY2(translator.load(QStringLiteral(KELDA_TEST_CATALOGUE)), KELDA_TEST_CATALOGUE);
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QCOMPARE(boardErrorText(-15), QStringLiteral("错误代码(-15):等待操作超时"));
    QCOMPARE(boardErrorText(27), QStringLiteral("错误代码(27)"));
    QCOMPARE(boardErrorText(7), QStringLiteral("错误代码(7):"));
    // Once the translator is removed, the same code must read in English again.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(boardErrorText(-15), QStringLiteral("Error Code(-15):Operation timeout"));
}

void TestBoardErrorText::throughOneTranslator_data()
{
    QTest::addColumn<bool>("installed"); // the program's own translator, which must not matter
    QTest::addColumn<bool>("given");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Rows with given true pass the loaded translator and expect Chinese whatever is installed.
    // Rows with given false pass null and expect English, even with the catalogue installed
    // app-wide, unlike the one-argument call in chineseText.
    QTest::newRow("given") << false << true << -15 << QStringLiteral("错误代码(-15):等待操作超时");
    QTest::newRow("given, beyond the table") << false << true << 27 << QStringLiteral("错误代码(27)");
    QTest::newRow("given, another installed") << true << true << 21 << QStringLiteral("错误代码(21):未准备好");
    QTest::newRow("none, another installed") << true << false << -15
                                             << QStringLiteral("Error Code(-15):Operation timeout");
    QTest::newRow("none") << false << false << 7 << QStringLiteral("Error Code(7):");
}

void TestBoardErrorText::throughOneTranslator()
{
    QFETCH(bool, installed);
    QFETCH(bool, given);
    QFETCH(int, code);
    QFETCH(QString, text);
    QTranslator translator;
    QVERIFY2(translator.load(QStringLiteral(KELDA_TEST_CATALOGUE)), KELDA_TEST_CATALOGUE);
    // A second translator from the same catalogue, installed only when the row asks, to show that
    // app-wide translation does not reach this call.
    QTranslator global;
    QVERIFY(global.load(QStringLiteral(KELDA_TEST_CATALOGUE)));
    if (installed)
        QVERIFY(QCoreApplication::installTranslator(&global));
    // The guard removes the global translator even when a QVERIFY or QCOMPARE returns early, so
    // later rows start with none installed. Removing a translator that was never installed just
    // returns false.
    const auto removed = qScopeGuard([&global] { QCoreApplication::removeTranslator(&global); });
    QCOMPARE(boardErrorText(code, given ? &translator : nullptr), text);
}

QTEST_GUILESS_MAIN(TestBoardErrorText)
#include "tst_boarderrortext.moc"
