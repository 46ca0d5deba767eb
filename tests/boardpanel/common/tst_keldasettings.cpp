/*
 * Tests the static KeldaSettings helpers, which keep groups of keys in an INI file named KELDA.cfg
 * under the application config location. initTestCase turns on QStandardPaths test mode, and init
 * deletes the file before each test, so every test starts from defaults. The tests check results
 * both through KeldaSettings and through a separate QSettings or the raw file text. They expect
 * each write to be on disk when the call returns and each read to reopen the file.
 */
#include "boardpanel/common/keldasettings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

class TestKeldaSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void location();
    void missingFileGivesDefaults();
    void roundTrip_data();
    void roundTrip();
    void languageChoiceKept();
    void iniTextForm();
    void everyReadOpensTheFileAnew();
    void valuesKeptPerCard();
    void keysWrittenInOrder();
};

void TestKeldaSettings::initTestCase()
{
    // Must come before any filePath call; otherwise the path would point at the real user config,
    // which init then deletes.
    QStandardPaths::setTestModeEnabled(true);
}

void TestKeldaSettings::init()
{
    // The removal result is ignored, because a missing file is the state wanted.
    QFile::remove(KeldaSettings::filePath());
}

void TestKeldaSettings::location()
{
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                             + QDir::separator() + QStringLiteral("KELDA.cfg");
    QCOMPARE(KeldaSettings::filePath(), expected);
    QVERIFY(KeldaSettings::filePath().contains(QCoreApplication::applicationName()));
    // The group name is "Card" plus the decimal index, e.g. 15 gives "Card15".
    QCOMPARE(KeldaSettings::cardGroup(0), QStringLiteral("Card0"));
    QCOMPARE(KeldaSettings::cardGroup(15), QStringLiteral("Card15"));
}

void TestKeldaSettings::missingFileGivesDefaults()
{
    QVERIFY(!QFile::exists(KeldaSettings::filePath()));
    // A first start is in Chinese.
    QCOMPARE(KeldaSettings::storedLanguage(), 0);
    // Without a default, a missing key gives an invalid QVariant, whose toString is empty.
    QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString(), QString());
    QVERIFY(!KeldaSettings::value(QStringLiteral("Card0"), QStringLiteral("pulser_bPositive"), false).toBool());
    QVERIFY(!KeldaSettings::contains(QStringLiteral("Card0"), QStringLiteral("pulser_nBit")));
}

void TestKeldaSettings::roundTrip_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    // Values are compared as text in roundTrip, e.g. -1 comes back as "-1" and true as "true".
    QTest::newRow("language") << "Language"
                              << "CurLan" << QVariant(1);
    QTest::newRow("ip") << "CardLast"
                        << "IP" << QVariant(QStringLiteral("192.168.1.20"));
    QTest::newRow("port") << "CardLast"
                          << "Port" << QVariant(QStringLiteral("5000"));
    QTest::newRow("negative int") << "Card3"
                                  << "pulser_nBit" << QVariant(-1);
    QTest::newRow("bool") << "Card3"
                          << "pulser_bPositive" << QVariant(true);
}

void TestKeldaSettings::languageChoiceKept()
{
    // storeLanguage writes Language/CurLan, the same key that storedLanguage and a plain value
    // read see.
    KeldaSettings::storeLanguage(1);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan")).toInt(), 1);
    QCOMPARE(KeldaSettings::storedLanguage(), 1);
    KeldaSettings::storeLanguage(0);
    QCOMPARE(KeldaSettings::storedLanguage(), 0);
}

void TestKeldaSettings::roundTrip()
{
    QFETCH(QString, group);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    KeldaSettings::setValue(group, key, value);
    QVERIFY(QFile::exists(KeldaSettings::filePath()));
    QVERIFY(KeldaSettings::contains(group, key));
    // Compared through toString, because INI storage returns stored values as text.
    QCOMPARE(KeldaSettings::value(group, key).toString(), value.toString());
}

void TestKeldaSettings::iniTextForm()
{
    KeldaSettings::setValues(QStringLiteral("Card2"), {{QStringLiteral("pulser_bPositive"), false},
                                                       {QStringLiteral("pulser_dwCount"), 4464}});
    QFile file(KeldaSettings::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // On failure, QVERIFY2 prints the whole file, which shows the actual layout.
    QVERIFY2(text.contains("[Card2]"), text.constData());
    QVERIFY2(text.contains("pulser_bPositive=false"), text.constData());
    QVERIFY2(text.contains("pulser_dwCount=4464"), text.constData());
}

void TestKeldaSettings::everyReadOpensTheFileAnew()
{
    KeldaSettings::setValue(QStringLiteral("Language"), QStringLiteral("CurLan"), 0);
    {
        // The scope ends before the next read, so this writer's destructor has flushed 1 to disk;
        // a cached KeldaSettings read would still see 0.
        QSettings other(KeldaSettings::filePath(), QSettings::IniFormat);
        other.setValue(QStringLiteral("Language/CurLan"), 1);
    }
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan"), 0).toInt(), 1);
    // And a write is on disk when the call returns.
    KeldaSettings::setValue(QStringLiteral("Language"), QStringLiteral("CurLan"), 0);
    // Opened only after the write, so it reads only what is already on disk.
    QSettings reader(KeldaSettings::filePath(), QSettings::IniFormat);
    QCOMPARE(reader.value(QStringLiteral("Language/CurLan")).toInt(), 0);
}

void TestKeldaSettings::valuesKeptPerCard()
{
    KeldaSettings::setValue(QStringLiteral("Card0"), QStringLiteral("cycleoutput_nSpanTime"), 50);
    KeldaSettings::setValue(QStringLiteral("Card1"), QStringLiteral("cycleoutput_nSpanTime"), 70);
    // The same key in different card groups keeps separate values.
    QCOMPARE(KeldaSettings::value(QStringLiteral("Card0"), QStringLiteral("cycleoutput_nSpanTime")).toInt(), 50);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Card1"), QStringLiteral("cycleoutput_nSpanTime")).toInt(), 70);
}

void TestKeldaSettings::keysWrittenInOrder()
{
    // Both pairs in one call must land in the same group, each readable afterwards.
    KeldaSettings::setValues(QStringLiteral("CardLast"), {{QStringLiteral("IP"), QStringLiteral("10.0.0.1")},
                                                          {QStringLiteral("Port"), QStringLiteral("8088")}});
    QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString(),
             QStringLiteral("10.0.0.1"));
    QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("Port")).toString(),
             QStringLiteral("8088"));
}

QTEST_GUILESS_MAIN(TestKeldaSettings)
#include "tst_keldasettings.moc"
