/*
 * Checks the main window's language handling, its close-to-tray question, its tray icon and the
 * about dialog by building real widgets and reading back their texts, visibility and stored
 * settings. Before each test function, init clears the stored settings, sets an en_US default
 * locale and makes a fresh ScopedDialogs. That object answers the window's questions, records
 * every message box and counts quit requests, and the tests read those records. makeWindow builds
 * and shows the window, whose chosen language the tests read back through boardSettings. Each
 * _data slot fills named columns, and its test slot QFETCHes one row per run.
 */
#include "boardsim/ui/aboutdialog.h"
#include "boardsim/ui/ledlabel.h"
#include "boardsim/ui/mainwindow.h"
#include "tests/support/scopeddialogs.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// Milliseconds each QTRY_COMPARE_WITH_TIMEOUT keeps polling; texts after a language change are
// polled rather than compared at once.
const int Timeout = 10000;
// Directory of the compiled translation catalogues, fixed at build time by a macro; makeWindow
// uses it by default and aboutDialogTranslated loads the Chinese catalogue from it.
const QString QmDir = QStringLiteral(BOARDSIM_QM_DIR);

// Opens a new QSettings on each call, for the organisation and application whose "language" key
// the window writes; tests use it to seed that key before a window exists and to read what the
// window stored.
QSettings boardSettings()
{
    return QSettings(QStringLiteral("Tarnwell"), QStringLiteral("BoardSim_Network"));
}

} // namespace

class TestWindowShell : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartFollowsLocale_data();
    void firstStartFollowsLocale();
    void storedLanguageIsRestored_data();
    void storedLanguageIsRestored();
    void switchingAtRunTime();
    void missingCatalogueShowsEnglish();

    void closeToTray_data();
    void closeToTray();
    void closeWithoutTrayIcon();
    void closeWithoutSystemTray();
    void trayActivation_data();
    void trayActivation();
    void trayMenu();
    void aboutActionRunsDialog();

    void aboutDialogContent();
    void aboutDialogTranslated();

private:
    // Builds a parentless window reading catalogues from qmDir, shows it and waits until it is
    // exposed, so visibility and tray checks see a mapped window; a failed wait only logs a
    // warning and leaves later checks to report it.
    std::unique_ptr<MainWindow> makeWindow(const QString &qmDir = QmDir)
    {
        auto window = std::make_unique<MainWindow>(nullptr, 23456, qmDir);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("window not exposed");
        return window;
    }
    // Finds the language combo box by object name; the tests expect index 0 to be English and 1
    // Chinese.
    QComboBox *languages(MainWindow *window) const
    {
        return window->findChild<QComboBox *>(QStringLiteral("comboBoxLan"));
    }
    // Finds the Open button by object name; its text shows which catalogue is in effect.
    QPushButton *openButton(MainWindow *window) const
    {
        return window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    }

    // Made afresh for each test function, with a system tray.
    std::unique_ptr<ScopedDialogs> dialogs;
};

// Runs once before all test functions; the log line records whether the platform has a system
// tray, which the tray results depend on.
void TestWindowShell::initTestCase()
{
    // Settings go to a test folder, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    qInfo("system tray available on this platform: %s",
          QSystemTrayIcon::isSystemTrayAvailable() ? "yes" : "no");
}

// The settings are cleared before any window is built, so every test function starts as a first
// start with no stored language.
void TestWindowShell::init()
{
    boardSettings().clear();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // A fresh object per function starts its box list and quit count at zero; the tray is reported
    // as available unless a test turns it off.
    dialogs = std::make_unique<ScopedDialogs>();
    dialogs->setSystemTrayAvailable(true);
}

// Runs after each test function, once its local window is gone; restores the C locale, lets queued
// events run for a millisecond and only then destroys the dialogs object.
void TestWindowShell::cleanup()
{
    QLocale::setDefault(QLocale::c());
    QTest::qWait(1);
    dialogs.reset();
}

// Both Chinese regions map to index 1, while English and German both give 0, so a non-Chinese
// locale falls back to English.
void TestWindowShell::firstStartFollowsLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<int>("language");
    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China) << 1;
    QTest::newRow("zh_TW") << QLocale(QLocale::Chinese, QLocale::Taiwan) << 1;
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << 0;
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << 0;
}

// With no stored "language", the window picks its language from the default locale, stores that
// choice at once and shows it in the combo box and in the translated texts.
void TestWindowShell::firstStartFollowsLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(int, language);
    QLocale::setDefault(locale);
    QVERIFY(!boardSettings().contains(QStringLiteral("language")));

    auto window = makeWindow();
    QCOMPARE(boardSettings().value(QStringLiteral("language")).toInt(), language);
    QCOMPARE(languages(window.get())->currentIndex(), language);
    const bool chinese = language == 1;
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(true)->text(),
                              chinese ? QStringLiteral("有信号") : QStringLiteral("Signal"), Timeout);
    QCOMPARE(openButton(window.get())->text(), chinese ? QStringLiteral("打开") : QStringLiteral("Open"));
    // Item 0 reads as "English" in the chosen language, so the combo's own items are translated
    // too.
    QCOMPARE(languages(window.get())->itemText(0), chinese ? QStringLiteral("英文") : QStringLiteral("English"));
    // English loads no catalogue at all
    QCOMPARE(QCoreApplication::translate("MainWindow", "Open"),
             chinese ? QStringLiteral("打开") : QStringLiteral("Open"));
    // The title stays the same untranslated application name in either language.
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
}

void TestWindowShell::storedLanguageIsRestored_data()
{
    // 0 and 1 come back as they are, a stored 7 still shows Chinese, and a non-numeric string
    // shows English.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("index");
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("1") << QVariant(1) << 1;
    QTest::newRow("7") << QVariant(7) << 1;
    QTest::newRow("text") << QVariant(QStringLiteral("chinese")) << 0;
}

void TestWindowShell::storedLanguageIsRestored()
{
    QFETCH(QVariant, stored);
    QFETCH(int, index);
    // the locale must not matter once a value is stored
    QLocale::setDefault(index ? QLocale(QLocale::English) : QLocale(QLocale::Chinese, QLocale::China));
    boardSettings().setValue(QStringLiteral("language"), stored);

    auto window = makeWindow();
    QCOMPARE(languages(window.get())->currentIndex(), index);
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(false)->text(),
                              index ? QStringLiteral("无信号") : QStringLiteral("No signal"), Timeout);
    // restoring does not write the setting again
    QCOMPARE(boardSettings().value(QStringLiteral("language")), stored);
}

// A run-time change of the combo must store the new index at once and re-translate every text,
// including the tray menu and the combo items, while the title, tooltip and typed text stay as
// they are.
void TestWindowShell::switchingAtRunTime()
{
    auto window = makeWindow();
    QComboBox *combo = languages(window.get());
    QCOMPARE(combo->currentIndex(), 0);
    auto *port = window->findChild<QLineEdit *>(QStringLiteral("lineEditPort"));
    // Typed before the first switch and checked after both, so a re-translation that reset the
    // form would show here.
    port->setText(QStringLiteral("9100"));

    // QComboBox::setCurrentIndex emits currentIndexChanged before it returns, so the stored value
    // can be read on the next line; only the label texts are polled.
    combo->setCurrentIndex(1);
    QCOMPARE(boardSettings().value(QStringLiteral("language")).toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(false)->text(), QStringLiteral("无信号"), Timeout);
    QCOMPARE(window->legendLed(true)->text(), QStringLiteral("有信号"));
    QCOMPARE(combo->itemText(0), QStringLiteral("英文"));
    QCOMPARE(combo->itemText(1), QStringLiteral("中文"));
    QCOMPARE(openButton(window.get())->text(), QStringLiteral("打开"));
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("labelTimeInterval"))->text(),
             QStringLiteral("间隔时间（ms)"));
    QCOMPARE(window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"))->text(),
             QStringLiteral("循环输入"));
    // This list is taken once and read again after switching back, so the test expects the same
    // QAction objects to be relabelled rather than replaced.
    const QList<QAction *> actions = window->systemTrayIcon()->contextMenu()->actions();
    QCOMPARE(actions.at(0)->text(), QStringLiteral("显示"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("关于"));
    QCOMPARE(actions.at(2)->text(), QStringLiteral("退出"));
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QCOMPARE(window->systemTrayIcon()->toolTip(), QStringLiteral("BoardSim_Network"));
    // what the user typed survives the re-translation
    QCOMPARE(port->text(), QStringLiteral("9100"));

    combo->setCurrentIndex(0);
    QCOMPARE(boardSettings().value(QStringLiteral("language")).toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(false)->text(), QStringLiteral("No signal"), Timeout);
    QCOMPARE(combo->itemText(1), QStringLiteral("Chinese"));
    QCOMPARE(openButton(window.get())->text(), QStringLiteral("Open"));
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Quit"));
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QCOMPARE(port->text(), QStringLiteral("9100"));
}

// With a catalogue directory that holds nothing, choosing Chinese is still stored as 1, but every
// text stays English. A fixed 50 ms wait stands in for QTRY because the test must show that
// nothing changes, which polling for a value cannot prove.
void TestWindowShell::missingCatalogueShowsEnglish()
{
    QTemporaryDir empty;
    auto window = makeWindow(empty.path());
    languages(window.get())->setCurrentIndex(1);
    QCOMPARE(boardSettings().value(QStringLiteral("language")).toInt(), 1);
    QTest::qWait(50);
    QCOMPARE(window->legendLed(false)->text(), QStringLiteral("No signal"));
    QCOMPARE(openButton(window.get())->text(), QStringLiteral("Open"));
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
}

// Yes closes the window and requests one quit, No hides it without quitting, and Cancel and Escape
// leave it shown.
void TestWindowShell::closeToTray_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("visibleAfter");
    QTest::addColumn<int>("quitsAfter");
    QTest::newRow("Yes") << int(QMessageBox::Yes) << false << 1;
    QTest::newRow("No") << int(QMessageBox::No) << false << 0;
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << true << 0;
    QTest::newRow("Escape") << int(QMessageBox::Escape) << true << 0;
}

// close() returns whether the close event was accepted. The question must be asked exactly once,
// with the window as parent, Yes, No and Cancel as buttons, No as default and the application name
// as title.
void TestWindowShell::closeToTray()
{
    QFETCH(int, answer);
    QFETCH(bool, visibleAfter);
    QFETCH(int, quitsAfter);
    auto window = makeWindow();
    QVERIFY(window->systemTrayIcon()->isVisible());
    dialogs->answer(QMessageBox::StandardButton(answer));

    const bool closed = window->close();
    QCOMPARE(dialogs->boxes().size(), 1);
    const Dialogs::Box question = dialogs->boxes().at(0);
    QCOMPARE(question.kind, Dialogs::Kind::Question);
    QCOMPARE(question.parent, static_cast<QWidget *>(window.get()));
    QCOMPARE(int(question.buttons), int(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    QCOMPARE(question.defaultButton, QMessageBox::No);
    QCOMPARE(question.title, QStringLiteral("BoardSim_Network"));
    QCOMPARE(question.text, QStringLiteral("Do you want to exit the application (YES) or keep it running "
                                           "in the background (NO)?"));
    // Only Yes accepts the close; with No the close is refused, yet the window still hides to the
    // tray, and in every row the tray icon stays.
    QCOMPARE(closed, answer == QMessageBox::Yes);
    QCOMPARE(window->isVisible(), visibleAfter);
    QCOMPARE(dialogs->quitRequests(), quitsAfter);
    QVERIFY(window->systemTrayIcon()->isVisible());
}

// With the tray icon hidden, close goes through without a question and without a quit request.
void TestWindowShell::closeWithoutTrayIcon()
{
    auto window = makeWindow();
    window->systemTrayIcon()->hide();
    QVERIFY(window->close());
    QCOMPARE(dialogs->boxes().size(), 0);
    QCOMPARE(dialogs->quitRequests(), 0);
    QVERIFY(!window->isVisible());
}

void TestWindowShell::closeWithoutSystemTray()
{
    auto window = makeWindow();
    // Tray availability is switched off after the window is built and the icon stays visible, yet
    // close asks nothing, so availability is read at close time.
    dialogs->setSystemTrayAvailable(false);
    QVERIFY(window->systemTrayIcon()->isVisible());
    QVERIFY(window->close());
    QCOMPARE(dialogs->boxes().size(), 0);
    QVERIFY(!window->isVisible());
}

// A single or double click toggles the window; the context and middle-click reasons leave it
// alone.
void TestWindowShell::trayActivation_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("toggles");
    QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle") << int(QSystemTrayIcon::MiddleClick) << false;
}

// The window is first hidden to the tray by answering No, then the activated signal is emitted
// directly, twice. A toggling reason shows the window and then hides it again, while the others
// leave it hidden both times.
void TestWindowShell::trayActivation()
{
    QFETCH(int, reason);
    QFETCH(bool, toggles);
    auto window = makeWindow();
    dialogs->answer(QMessageBox::No);
    window->close();
    QVERIFY(!window->isVisible());

    emit window->systemTrayIcon()->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(window->isVisible(), toggles);
    emit window->systemTrayIcon()->activated(QSystemTrayIcon::ActivationReason(reason));
    QVERIFY(!window->isVisible());
}

// The tooltip is the application name, and the menu holds Show, About and Quit in that order, each
// with an icon. Show brings a hidden window back, and Quit requests the quit at once, with no
// question box.
void TestWindowShell::trayMenu()
{
    auto window = makeWindow();
    QSystemTrayIcon *tray = window->systemTrayIcon();
    QCOMPARE(tray->toolTip(), QStringLiteral("BoardSim_Network"));
    QVERIFY(tray->contextMenu());
    const QList<QAction *> actions = tray->contextMenu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Show"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("About"));
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Quit"));
    for (QAction *action : actions)
        QVERIFY(!action->icon().isNull());

    window->hide();
    actions.at(0)->trigger();
    QVERIFY(window->isVisible());

    actions.at(2)->trigger();
    QCOMPARE(dialogs->quitRequests(), 1);
    QCOMPARE(dialogs->boxes().size(), 0);
}

// The About action runs a modal dialog, so trigger() blocks until that dialog closes. A 20 ms
// timer firing inside the modal loop records the dialog's title, parent and quit-on-close flag,
// then clicks its push button to end it; the timer is stopped once trigger() returns.
void TestWindowShell::aboutActionRunsDialog()
{
    auto window = makeWindow();
    QString seenTitle;
    QWidget *seenParent = nullptr;
    bool quitOnClose = true;
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&] {
        // activeModalWidget is null until the dialog is up, so early timeouts do nothing and a
        // later one catches it.
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            seenTitle = dialog->windowTitle();
            seenParent = dialog->parentWidget();
            quitOnClose = dialog->testAttribute(Qt::WA_QuitOnClose);
            // The dialog's only push button is Close, as aboutDialogContent shows, so the first
            // one found ends it.
            dialog->findChild<QPushButton *>()->click();
        }
    });
    closer.start(20);
    window->systemTrayIcon()->contextMenu()->actions().at(1)->trigger();
    closer.stop();
    QCOMPARE(seenTitle, QStringLiteral("About"));
    QCOMPARE(seenParent, window.get());
    // closing it while the window sits in the tray must not end the program
    QVERIFY(!quitOnClose);
    QVERIFY(!window->findChild<AboutDialog *>());
}

void TestWindowShell::aboutDialogContent()
{
    AboutDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
    QCOMPARE(dialog.minimumSize(), QSize(400, 300));
    QCOMPARE(dialog.maximumSize(), QSize(400, 300));
    auto *layout = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->spacing(), 10);
    QCOMPARE(layout->contentsMargins(), QMargins(20, 20, 20, 20));
    QCOMPARE(layout->count(), 7);

    // qobject_cast gives null for an item that is not a label, so the loop fails if a spacer or
    // button sits in the first five places.
    const auto labelAt = [layout](int i) { return qobject_cast<QLabel *>(layout->itemAt(i)->widget()); };
    for (int i = 0; i < 5; ++i) {
        QVERIFY(labelAt(i));
        QCOMPARE(labelAt(i)->alignment(), Qt::AlignCenter);
    }
    QVERIFY(!labelAt(0)->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(labelAt(0)->pixmap(Qt::ReturnByValue).size(), QSize(80, 80));
    QCOMPARE(labelAt(1)->text(), QStringLiteral("BoardSim"));
    QCOMPARE(labelAt(1)->font().pointSize(), 16);
    QCOMPARE(labelAt(1)->font().weight(), 75);
    QCOMPARE(labelAt(2)->text(), QStringLiteral("Version 5.0.1"));
    QCOMPARE(labelAt(3)->text(), QStringLiteral("This is a software tool designed for simulating KELDA cards, "
                                                "enabling faster development and testing."));
    QVERIFY(labelAt(3)->wordWrap());
    QVERIFY(labelAt(4)->text().startsWith(QStringLiteral("Copyright")));
    QVERIFY(layout->itemAt(5)->spacerItem());
    auto *close = qobject_cast<QPushButton *>(layout->itemAt(6)->widget());
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Close"));
    QCOMPARE(layout->itemAt(6)->alignment(), Qt::AlignCenter);

    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.show();
    close->click();
    QCOMPARE(accepted.count(), 1);
    QVERIFY(!dialog.isVisible());
}

// The translator is installed only while the dialog is constructed, so its texts are fixed then
// and removing the translator does not change them. findChildren promises no layout order, so the
// label texts are collected and checked by membership.
void TestWindowShell::aboutDialogTranslated()
{
    QTranslator translator;
    QVERIFY(translator.load(QmDir + QStringLiteral("/BoardSim_CN.qm")));
    QCoreApplication::installTranslator(&translator);
    AboutDialog dialog;
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(dialog.windowTitle(), QStringLiteral("关于"));
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    QStringList texts;
    for (QLabel *label : labels)
        texts.append(label->text());
    QVERIFY(texts.contains(QStringLiteral("这是一款用于模拟KELDA卡的工具软件。通过它可以更加快速的开发和测试。")));
    // no translation: the source shows
    QVERIFY(texts.contains(QStringLiteral("Version 5.0.1")));
    QVERIFY(texts.contains(QStringLiteral("BoardSim")));
    QCOMPARE(dialog.findChild<QPushButton *>()->text(), QStringLiteral("关闭"));
}

// QTEST_MAIN builds a QApplication, which the widgets need; the moc include is required because
// the Q_OBJECT class is declared in this file.
QTEST_MAIN(TestWindowShell)
#include "tst_windowshell.moc"
