#include "lanvist/mainwindow.h"
#include "tests/support/scopeddialogs.h"

#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

#include <stdexcept>

// The first start follows the system language; which one this run has is set
// by the test's registration.
class TestFirstStart : public QObject
{
    Q_OBJECT

private slots:
    // Settings go to a test folder, never to the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void languageFollowsSystemLocale();
};

void TestFirstStart::languageFollowsSystemLocale()
{
    const bool chinese = qEnvironmentVariableIntValue("LANVIST_EXPECT_CHINESE") != 0;
    QCOMPARE(QLocale::system().language() == QLocale::Chinese, chinese);
    QSettings settings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist"));
    settings.clear();
    settings.sync();

    ScopedDialogs dialogs;
    MainWindow window([]() -> DeviceManager * { throw std::runtime_error("Failed to bind socket"); });
    window.show();

    auto *combo = window.findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"));
    auto *scan = window.findChild<QPushButton *>(QStringLiteral("pushButtonScan"));
    QVERIFY(combo && scan);
    QCOMPARE(combo->currentIndex(), chinese ? 1 : 0);
    QTRY_COMPARE(scan->text(), chinese ? QStringLiteral("搜寻设备") : QStringLiteral("Scan Devices"));
    QCOMPARE(combo->itemText(1), chinese ? QStringLiteral("中文") : QStringLiteral("Chinese"));
    // The first scan runs before the language is restored.
    const QString log = window.findChild<QTextEdit *>(QStringLiteral("textEditLog"))->toPlainText();
    QVERIFY2(log.endsWith(QStringLiteral("] Scan failed: Failed to bind socket")), qPrintable(log));
    QCOMPARE(log.count(QLatin1Char('\n')), 0);
    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("language")).toInt(), chinese ? 1 : 0);
}

QTEST_MAIN(TestFirstStart)
#include "tst_firststart.moc"
