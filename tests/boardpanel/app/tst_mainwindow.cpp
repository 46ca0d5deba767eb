// The board panel's window in the build it is compiled for, against the fake
// board access library, with scripted search workers.
#include "boarderrortext.h"
#include "cardsearch.h"
#include "criticalbox.h"
#include "fakeboard.h"
#include "gqtranslatormanager.h"
#include "keldasettings.h"
#include "keldawidget.h"
#include "mainwindow.h"
#include "messagebox.h"
#include "moduleversion.h"
#include "simpleprogressdialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <system_error>
#include <thread>

namespace {

// One box that the window tried to show, as recorded by the handlers set in initTestCase instead
// of a real dialog; tests compare the recorded list in the order the boxes arrived.
struct Box
{
    // Boxes that come through the critical handler are recorded with MessageBoxKind::Critical, so
    // tests can check every kind of box in one list.
    MessageBoxKind kind;
    QString title;
    QString text;
};

#if defined(KELDA_BUILD_NET)
// Object name of the editable address combo box: the network build's IP list, or the board number
// list of the serial and PCIe builds. setAddress and most tests look the combo up by this name, so
// one test body serves all builds.
const char addressCombo[] = "comboBoxIP";
#else
const char addressCombo[] = "comboBoxBoardNo";
#endif

// A worker that returns a fixed result.
MainWindow::Worker returning(const QStringList &ports, const QString &okPorts = QString())
{
    // The lambda holds its own copies of both lists and ignores the context, so every call gives
    // the same result. okPorts defaults to an empty string, which the search tests treat as
    // "nothing found".
    return [ports, okPorts](const SearchContext &) { return SearchResult{ports, okPorts}; };
}

// A worker that waits until the flow is cancelled or released.
struct Gate
{
    // Shared between the test, which sets released to end the wait, and the worker, which records
    // whether it stopped on a cancel. Both are atomic because the worker runs through the window's
    // startThread while the test thread reads and writes them.
    std::atomic<bool> released{false};
    std::atomic<bool> sawCancel{false};
};

// The gate is held by shared_ptr, so it stays alive inside the lambda even if the test function
// returns while the worker is still waiting.
MainWindow::Worker waitingOn(std::shared_ptr<Gate> gate, const QStringList &ports, const QString &okPorts = QString())
{
    return [gate, ports, okPorts](const SearchContext &context) {
        // Polls every millisecond and leaves on release, on cancel, or after 20000 rounds (at
        // least about 20 s), so a test that never releases the gate cannot hang the worker for
        // ever.
        for (int i = 0; i < 20000 && !gate->released && !context.cancelFlag->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Records the flag as it was when the loop ended: true after a cancel, false after a plain
        // release or a timeout.
        gate->sawCancel = context.cancelFlag->load();
        // The result is returned even after a cancel, so cancelledSearchKeepsCombo can check that
        // the window throws a cancelled result away rather than filling the combo.
        return SearchResult{ports, okPorts};
    };
}

// Only the network build's assertions call this, hence [[maybe_unused]]; a key that is not set
// gives an empty string through QVariant::toString.
[[maybe_unused]] QString settingsValue(const QString &group, const QString &key)
{
    return KeldaSettings::value(group, key).toString();
}

} // namespace

// Each private slot is one test case that Qt Test runs in declaration order, with init before and
// cleanup after each one. Build macros choose which branch of a test applies, and some tests skip
// themselves in the other builds.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Window form, address numbering, opening, closing and remembered settings.
    void formMatchesBuild();
    void comnoForAddressHandsOutLowestFree();
    void openAddsTabsWithNumbers();
    void emptyFieldsAreRejected_data();
    void emptyFieldsAreRejected();
    void failedOpenShowsLibraryText();
    void closeAndTabClose();
    void seventeenthAddressPassesMinusOne();
    void homePageAfterLastTab();
    void rememberedAddress_data();
    void rememberedAddress();
    void languageWrittenOnlyByUser();

    // The progress dialog, and the refresh and search flows that run workers off the GUI thread.
    void progressDialogShape();
    void progressDialogIgnoresEscapeAndClose();
    void progressDialogDrags();
    void refreshFillsCombo();
    void cancelledSearchKeepsCombo();
    void searchReportsCards();
    void searchFindsNothing();
    void searchClientFailure();
    void threadCannotStart();
    void pcieNumbersAndSearch();
    void serialBusyPorts();
    void openAgainKeepsTheTab_data();
    void openAgainKeepsTheTab();
    void pcieSearchKeepsOpenCards_data();
    void pcieSearchKeepsOpenCards();

    // Reading version text from module files and the window title built from it.
    void moduleVersionText_data();
    void moduleVersionText();
    void versionTitle();

private:
    // Creates and shows a window whose workers are filled in with fixed results where the caller
    // left them empty.
    std::unique_ptr<MainWindow> makeWindow(MainWindow::Workers workers = {});
    void setAddress(MainWindow &window, const QString &address, const QString &port = QString());
    // Filled by the box handlers installed in initTestCase and emptied in init, so each test sees
    // only its own boxes.
    QList<Box> boxes;
    QString tempDir;
};

// Runs once before all tests: puts settings in a test location, registers types and sets the
// language, then replaces the real boxes with recorders so that no modal dialog blocks the run.
void TestMainWindow::initTestCase()
{
    // Settings go to a test folder, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Registers CancelFlag with Qt's meta-type system under that name, which Qt needs before a
    // type can be carried in queued signal connections or in a QVariant.
    qRegisterMetaType<CancelFlag>("CancelFlag");
    // English source texts: no catalogue lies beside the test.
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
    // Every message box becomes an entry in boxes instead of a dialog; the lambda captures this,
    // so the handler relies on the test object outliving all windows.
    setMessageBoxHandler([this](MessageBoxKind kind, const QString &title, const QString &text) {
        boxes.append({kind, title, text});
    });
    // Critical boxes go to the same list as Critical entries, so a test checks one sequence
    // whatever helper the window used.
    setCriticalBoxHandler([this](const QString &title, const QString &text) {
        boxes.append({MessageBoxKind::Critical, title, text});
    });
}

// Runs before each test: clears the fake board library and the recorded boxes.
void TestMainWindow::init()
{
    FakeBoard::reset();
    boxes.clear();
    // Deleting the settings file stops remembered addresses and the language choice of one test
    // from reaching the next; several tests assert that a key is absent.
    QFile::remove(KeldaSettings::filePath());
}

// Runs after each test; the qWait(0) lets pending events, such as a finished worker's result, be
// delivered before the next test starts.
void TestMainWindow::cleanup()
{
    // A worker left running by a failed test must not outlive the next one.
    QTest::qWait(0);
}

// Workers are taken by value, so the caller's copy stays as it was. A missing refresh yields two
// addresses and a missing search yields an empty list, so the constructor's refresh always has
// something to show.
std::unique_ptr<MainWindow> TestMainWindow::makeWindow(MainWindow::Workers workers)
{
    if (!workers.refresh)
        workers.refresh = returning({QStringLiteral("192.168.1.5"), QStringLiteral("127.0.0.1")});
    if (!workers.search)
        workers.search = returning({});
    // The window is shown because some behaviour, such as saving the language, depends on it;
    // languageWrittenOnlyByUser checks the hidden case.
    auto window = std::make_unique<MainWindow>(workers);
    window->show();
    return window;
}

// Types an address as a user would. Setting the index to -1 first drops any selected list entry,
// so the edit text is exactly the given address even when the combo already holds items.
void TestMainWindow::setAddress(MainWindow &window, const QString &address, const QString &port)
{
    auto *combo = window.findChild<QComboBox *>(QLatin1String(addressCombo));
    combo->setCurrentIndex(-1);
    combo->setEditText(address);
#if defined(KELDA_BUILD_NET)
    // Only the network build has a port field; an empty port string clears it, which
    // emptyFieldsAreRejected relies on.
    window.findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->setText(port);
#else
    Q_UNUSED(port)
#endif
}

// Checks the widgets and resources that the form gives each build. Equal minimum and maximum sizes
// mean the window cannot be resized.
void TestMainWindow::formMatchesBuild()
{
    auto window = makeWindow();
    QCOMPARE(window->size(), QSize(850, 570));
    QCOMPARE(window->minimumSize(), QSize(850, 570));
    QCOMPARE(window->maximumSize(), QSize(850, 570));
    auto *label = window->findChild<QLabel *>(QStringLiteral("label"));
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    QVERIFY(label && combo && combo->isEditable());
#if defined(KELDA_BUILD_NET)
    QCOMPARE(label->text(), QStringLiteral("IP Addr"));
    QCOMPARE(combo->minimumWidth(), 150);
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("label_2"))->text(), QStringLiteral("Port"));
    QCOMPARE(window->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->maximumWidth(), 50);
#elif defined(KELDA_BUILD_COM)
    QCOMPARE(label->text(), QStringLiteral("Serial Port"));
    QCOMPARE(combo->minimumWidth(), 90);
    QVERIFY(!window->findChild<QLineEdit *>(QStringLiteral("lineEditPort")));
#else
    QCOMPARE(label->text(), QStringLiteral("PCIE Port"));
    QCOMPARE(combo->minimumWidth(), 90);
#endif
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QCOMPARE(refresh->size(), QSize(24, 24));
    QVERIFY(refresh->text().isEmpty());
    QVERIFY(!refresh->icon().isNull());
    QCOMPARE(refresh->iconSize(), QSize(16, 16));
    auto *home = window->findChild<QLabel *>(QStringLiteral("labelHome"));
    QCOMPARE(home->text(), QStringLiteral("Welcome to KELDA"));
    // The style sheet is checked by substrings only, so other rules may be added or reordered
    // without breaking the test.
    QVERIFY(home->styleSheet().contains(QStringLiteral("font: 800 55pt \"Microsoft YaHei UI\"")));
    QVERIFY(home->styleSheet().contains(QStringLiteral("qconicalgradient(cx:0, cy:0, angle:135")));
    QVERIFY(home->styleSheet().contains(QStringLiteral("stop:0.57754 rgba(255, 203, 0, 130)")));
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs->tabsClosable());
    QVERIFY(tabs->usesScrollButtons());
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"))->currentIndex(), 0);
    auto *language = window->findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"));
    QCOMPARE(language->count(), 2);
    QCOMPARE(language->itemText(0), QStringLiteral("Chinese"));
    QCOMPARE(language->itemText(1), QStringLiteral("English"));
    // Index 1 is English, matching the EN_US language set in initTestCase.
    QCOMPARE(language->currentIndex(), 1);
    QVERIFY(!QIcon(QStringLiteral(":/image/BoardPanel.ico")).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/image/Com.png")).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/image/PCIe.png")).isNull());
    QCOMPARE(QImage(QStringLiteral(":/image/update.bmp")).size(), QSize(16, 16));
}

// Numbers are handed out lowest first from 0 to 15 and stay bound to their address: "a" gets 0,
// "b" gets 1, and asking for "a" again gives 0 without using a new number.
void TestMainWindow::comnoForAddressHandsOutLowestFree()
{
    auto window = makeWindow();
    QCOMPARE(window->comnoForAddress(QStringLiteral("a")), 0);
    QCOMPARE(window->comnoForAddress(QStringLiteral("b")), 1);
    QCOMPARE(window->comnoForAddress(QStringLiteral("a")), 0);
    // Fills numbers 2 to 15, so all 16 are now taken.
    for (int i = 2; i < 16; ++i)
        QCOMPARE(window->comnoForAddress(QStringLiteral("x%1").arg(i)), i);
    // The 17th address is refused with -1; the second call shows that the refusal did not bind the
    // address.
    QCOMPARE(window->comnoForAddress(QStringLiteral("full")), -1);
    // Nothing was recorded for the refused address.
    QCOMPARE(window->comnoForAddress(QStringLiteral("full")), -1);
}

// Opening an address adds a tab for its card and switches the stack from the home page to the
// tabs.
void TestMainWindow::openAddsTabsWithNumbers()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *stack = window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));

#if defined(KELDA_BUILD_PCIE)
    // In the PCIe build the typed text is the card number. A number opens that card ("3" opens
    // card 3), and text that is not a number, such as "x", opens card 0. The tab shows the text
    // exactly as it was typed.
    QCOMPARE(stack->currentIndex(), 0);
    setAddress(*window, QStringLiteral("3"));
    open->click();
    setAddress(*window, QStringLiteral("x"));
    open->click();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("3"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("x"));
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 2);
    QCOMPARE(opens.at(0).address, QByteArray("PCIE"));
    QCOMPARE(opens.at(0).args.value(0), 3);
    QCOMPARE(opens.at(1).address, QByteArray("PCIE"));
    QCOMPARE(opens.at(1).args.value(0), 0);
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(1))->comno(), 0);
#else
#if defined(KELDA_BUILD_NET)
    const QString first = QStringLiteral("192.168.1.20"), second = QStringLiteral("192.168.1.21");
    setAddress(*window, first, QStringLiteral("5000"));
    const QByteArray firstAddress("192.168.1.20:5000");
#else
    const QString first = QStringLiteral("ttyS0"), second = QStringLiteral("ttyS1");
    setAddress(*window, first);
    const QByteArray firstAddress("ttyS0");
#endif
    open->click();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("0-") + first);
    QCOMPARE(stack->currentIndex(), 1);
    QCOMPARE(FakeBoard::calls("iolb_board_open").value(0).address, firstAddress);
    QCOMPARE(FakeBoard::calls("iolb_board_open").value(0).args.value(0), 0);

    // The same address again: opened again, but no second tab.
    open->click();
    // A second Open on the same address calls the library again (two calls in all) but reuses the
    // existing tab.
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 2);
    QCOMPARE(tabs->count(), 1);

    setAddress(*window, second, QStringLiteral("5000"));
    open->click();
    QCOMPARE(tabs->count(), 2);
    // The second address takes the next free number, 1, which is also the number its panel
    // reports.
    QCOMPARE(tabs->tabText(1), QStringLiteral("1-") + second);
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(1))->comno(), 1);
#endif
    QVERIFY(!tabs->tabIcon(0).isNull());
    // Appended tabs do not take the focus from the first one.
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(boxes.isEmpty());
}

// Rows of empty address and port input with the text the window must show. The serial and PCIe
// builds have only the address field.
void TestMainWindow::emptyFieldsAreRejected_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
#if defined(KELDA_BUILD_NET)
    QTest::newRow("no IP") << QString() << QStringLiteral("5000") << QStringLiteral("The IP address cannot be empty.");
    QTest::newRow("nothing") << QString() << QString() << QStringLiteral("The IP address cannot be empty.");
    QTest::newRow("no port") << QStringLiteral("10.1.1.1") << QString() << QStringLiteral("The Port cannot be empty.");
#else
    QTest::newRow("no card") << QString() << QString()
                             << QStringLiteral("Card number not selected. Please select a card number first.");
#endif
}

// An empty field stops Open before the library is called and before the address is saved under
// CardLast.
void TestMainWindow::emptyFieldsAreRejected()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, message);
    auto window = makeWindow();
    setAddress(*window, address, port);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Critical);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(boxes.at(0).text, message);
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 0);
    QVERIFY(!KeldaSettings::contains(QStringLiteral("CardLast"), QStringLiteral("IP")));
}

// The fake library returns -2 for this address, and the window must show the library's own error
// text for -2 under "Failed to open" and add no tab.
void TestMainWindow::failedOpenShowsLibraryText()
{
    auto window = makeWindow();
#if defined(KELDA_BUILD_NET)
    FakeBoard::setOpenResult("10.0.0.9:7000", -2);
    setAddress(*window, QStringLiteral("10.0.0.9"), QStringLiteral("7000"));
#elif defined(KELDA_BUILD_COM)
    FakeBoard::setOpenResult("ttyUSB3", -2);
    setAddress(*window, QStringLiteral("ttyUSB3"));
#else
    FakeBoard::setOpenResult("PCIE", -2);
    setAddress(*window, QStringLiteral("4"));
#endif
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Critical);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Failed to open"));
    QCOMPARE(boxes.at(0).text, boardErrorText(-2));
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 0);
#if defined(KELDA_BUILD_NET)
    // The network build saves the IP and port at Open even when the open fails.
    QCOMPARE(settingsValue(QStringLiteral("CardLast"), QStringLiteral("IP")), QStringLiteral("10.0.0.9"));
    QCOMPARE(settingsValue(QStringLiteral("CardLast"), QStringLiteral("Port")), QStringLiteral("7000"));
    // ...and they come back at the next start.
    window.reset();
    auto next = makeWindow();
    // QTRY because the saved address may be filled in only after the constructor's refresh has
    // finished; rememberedAddress covers both orders.
    QTRY_COMPARE(next->findChild<QComboBox *>(QStringLiteral("comboBoxIP"))->currentText(),
                 QStringLiteral("10.0.0.9"));
    QCOMPARE(next->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->text(), QStringLiteral("7000"));
#endif
}

void TestMainWindow::closeAndTabClose()
{
#if defined(KELDA_BUILD_PCIE)
    // In the PCIe build the address field chooses card 2 directly, and Close both closes that card
    // and removes its tab.
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    setAddress(*window, QStringLiteral("2"));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QVERIFY(FakeBoard::isOpen(2));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonClose"))->click();
    QCOMPARE(tabs->count(), 0);
    QVERIFY(!FakeBoard::isOpen(2));
#else
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    auto *close = window->findChild<QPushButton *>(QStringLiteral("pushButtonClose"));
    const QStringList names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    for (const QString &name : names) {
        // The addresses become "a:1", "b:1" and "c:1" in the network build, or "a", "b" and "c"
        // otherwise, and take numbers 0, 1 and 2.
        setAddress(*window, name, QStringLiteral("1"));
        open->click();
    }
    QCOMPARE(tabs->count(), 3);
    QVERIFY(FakeBoard::isOpen(1));

    // The tab's close control frees the number: the next new address gets it.
    emit tabs->tabCloseRequested(1);
    QCOMPARE(tabs->count(), 2);
    QVERIFY(!FakeBoard::isOpen(1));
    setAddress(*window, QStringLiteral("d"), QStringLiteral("1"));
    open->click();
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(2))->comno(), 1);

    // "Close" keeps the number bound to the address.
    setAddress(*window, QStringLiteral("a"), QStringLiteral("1"));
    // Close on "a" closes card 0 and its tab, leaving c and d. Number 0 stays bound to "a", so "e"
    // gets 3 (lowest free after a=0, d=1, c=2), and reopening "a" gets 0 again.
    close->click();
    QCOMPARE(tabs->count(), 2);
    QVERIFY(!FakeBoard::isOpen(0));
    setAddress(*window, QStringLiteral("e"), QStringLiteral("1"));
    open->click();
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(2))->comno(), 3);
    setAddress(*window, QStringLiteral("a"), QStringLiteral("1"));
    open->click();
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(3))->comno(), 0);

    // "Close" on an address without a tab does nothing (but numbers it).
    const int before = tabs->count();
    setAddress(*window, QStringLiteral("never"), QStringLiteral("1"));
    close->click();
    QCOMPARE(tabs->count(), before);
    QCOMPARE(window->comnoForAddress(QStringLiteral("never") +
#if defined(KELDA_BUILD_NET)
                                     QStringLiteral(":1")
#else
                                     QString()
#endif
                                         ),
             4);
#endif
    QVERIFY(boxes.isEmpty());
}

// Holds all 16 numbers through comnoForAddress without opening anything, then opens a 17th
// address.
void TestMainWindow::seventeenthAddressPassesMinusOne()
{
#if defined(KELDA_BUILD_PCIE)
    QSKIP("the PCIe build takes the number the user picks");
#else
    auto window = makeWindow();
    for (int i = 0; i < 16; ++i)
        QCOMPARE(window->comnoForAddress(QStringLiteral("held%1").arg(i)), i);
    setAddress(*window, QStringLiteral("extra"), QStringLiteral("9"));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 1);
    // The -1 from a full table reaches the library as the unsigned short value, 65535; the fake
    // refuses it, so the window shows "Failed to open" and adds no tab.
    QCOMPARE(opens.at(0).args.value(0), qlonglong(static_cast<unsigned short>(-1)));
    // The fake refuses the number like a library would; the window reports it.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Failed to open"));
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 0);
#endif
}

// The stack stays on the tabs while any tab is left and goes back to the home page when the last
// one closes. Each tab close closes its card once.
void TestMainWindow::homePageAfterLastTab()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *stack = window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    // The addresses "1" and "2" work in every build: they are card numbers in PCIe, and the port
    // is ignored outside the network build.
    setAddress(*window, QStringLiteral("1"), QStringLiteral("1"));
    open->click();
    setAddress(*window, QStringLiteral("2"), QStringLiteral("1"));
    open->click();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(stack->currentIndex(), 1);
    emit tabs->tabCloseRequested(0);
    QCOMPARE(stack->currentIndex(), 1);
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(FakeBoard::callCount("iolb_board_close"), 2);
}

// Whether the refresh returns before or after the window fills in the remembered address.
void TestMainWindow::rememberedAddress_data()
{
    QTest::addColumn<bool>("slowRefresh");
    QTest::newRow("refresh first") << false;
    QTest::newRow("refresh after the fill") << true;
}

void TestMainWindow::rememberedAddress()
{
#if !defined(KELDA_BUILD_NET)
    QSKIP("only the network build remembers the address");
#else
    QFETCH(bool, slowRefresh);
    // The settings are written before the window is built, because the window reads them at
    // construction.
    KeldaSettings::setValues(QStringLiteral("CardLast"),
                             {{QStringLiteral("IP"), QStringLiteral("10.9.8.7")}, {QStringLiteral("Port"), QStringLiteral("6001")}});
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    const QStringList list{QStringLiteral("192.168.1.5"), QStringLiteral("127.0.0.1")};
    // In the slow case the refresh stays blocked for about 300 ms, so the remembered address is in
    // place before the refresh list arrives.
    workers.refresh = slowRefresh ? waitingOn(gate, list) : returning(list);
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("comboBoxIP"));
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QCOMPARE(window->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->text(), QStringLiteral("6001"));
    if (slowRefresh) {
        QTest::qWait(300);
        gate->released = true;
    }
    // The refresh button is enabled again only after the refresh has finished, so this waits for
    // the refresh in both orders.
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), 10000);
    QTRY_COMPARE(combo->currentText(), QStringLiteral("10.9.8.7"));
    // The extra wait lets any late update land before the check. The refresh entries must be
    // listed with none selected, and the edit must still hold the remembered address with no text
    // selected.
    QTest::qWait(200);
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->currentText(), QStringLiteral("10.9.8.7"));
    QVERIFY(!combo->lineEdit()->hasSelectedText());
#endif
}

void TestMainWindow::languageWrittenOnlyByUser()
{
    // Set again here because an earlier test's combo change may have switched the shared
    // translator manager.
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
    auto window = makeWindow();
    auto *language = window->findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"));
    QCOMPARE(language->currentIndex(), 1);
    QVERIFY(!KeldaSettings::contains(QStringLiteral("Language"), QStringLiteral("CurLan")));

    // Choosing an entry both saves CurLan and switches the manager: index 0 saves 0, index 1 saves
    // 1.
    language->setCurrentIndex(0);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan")).toInt(), 0);
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 0);
    language->setCurrentIndex(1);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan")).toInt(), 1);
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 1);

    // A window that is not shown writes nothing.
    QFile::remove(KeldaSettings::filePath());
    // Built directly rather than through makeWindow, so it is never shown; changing its combo must
    // save nothing and must not switch the language.
    MainWindow hidden(MainWindow::Workers{returning({}), returning({}), {}});
    hidden.findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"))->setCurrentIndex(0);
    QVERIFY(!KeldaSettings::contains(QStringLiteral("Language"), QStringLiteral("CurLan")));
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 1);
    // Waits for the hidden window's own refresh to finish before the test returns and the window
    // is destroyed.
    QTRY_VERIFY(hidden.findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
}

void TestMainWindow::progressDialogShape()
{
    QWidget parent;
    // Minimum and maximum of 0 make the QProgressBar a busy indicator rather than a percentage.
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, &parent);
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(dialog.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    QCOMPARE(dialog.parentWidget(), &parent);
    QCOMPARE(dialog.labelText(), QStringLiteral("Working"));
    QCOMPARE(dialog.progressBar()->minimum(), 0);
    QCOMPARE(dialog.progressBar()->maximum(), 0);
    QCOMPARE(dialog.minimumSize(), QSize(280, 100));
    QCOMPARE(dialog.styleSheet(), QStringLiteral("QDialog {  background-color: white;  border: 1px solid #cccccc;  "
                                                 "border-radius: 5px;}QPushButton {  padding: 3px;}"));
    const QFontMetrics metrics(dialog.cancelButton()->font());
    // The cancel button is 20 pixels wider than its text and 20 pixels taller than one line of its
    // font.
    QCOMPARE(dialog.cancelButton()->minimumSize(),
             QSize(metrics.horizontalAdvance(QStringLiteral("Cancel")) + 20, metrics.height() + 20));
    // A range is passed on to the progress bar as given, and the dialog also works without a
    // parent.
    SimpleProgressDialog ranged(QStringLiteral("x"), QStringLiteral("y"), 2, 9, nullptr);
    QCOMPARE(ranged.progressBar()->minimum(), 2);
    QCOMPARE(ranged.progressBar()->maximum(), 9);
}

void TestMainWindow::progressDialogIgnoresEscapeAndClose()
{
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Neither Escape, close() nor a direct close event hides the dialog; close() returning false
    // means Qt ignored the event. Only done() ends it.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.close());
    QVERIFY(dialog.isVisible());
    QCloseEvent event;
    QCoreApplication::sendEvent(&dialog, &event);
    QVERIFY(!event.isAccepted());
    QVERIFY(dialog.isVisible());
    dialog.done(QDialog::Accepted);
    QVERIFY(!dialog.isVisible());
}

void TestMainWindow::progressDialogDrags()
{
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, nullptr);
    dialog.move(100, 100);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Dragging is checked on the frame's top-left, so the window manager's frame does not change
    // the offset.
    const QPoint start = dialog.frameGeometry().topLeft();
    const QPoint grab(20, 15);
    // A left press at (20, 15) must be accepted; this starts the drag.
    QMouseEvent press(QEvent::MouseButtonPress, grab, dialog.mapToGlobal(grab), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &press);
    QVERIFY(press.isAccepted());
    const QPoint target = dialog.mapToGlobal(grab) + QPoint(40, 30);
    // Move events carry no button of their own, only the held buttons, which is why LeftButton is
    // passed as the buttons and NoButton as the button.
    QMouseEvent move(QEvent::MouseMove, grab + QPoint(40, 30), target, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &move);
    // A move of (40, 30) from the press point must move the frame by the same (40, 30).
    QTRY_COMPARE(dialog.frameGeometry().topLeft(), start + QPoint(40, 30));

    // A right press is not accepted, so only the left button drags.
    QMouseEvent right(QEvent::MouseButtonPress, grab, dialog.mapToGlobal(grab), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &right);
    QVERIFY(!right.isAccepted());
}

void TestMainWindow::refreshFillsCombo()
{
#if defined(KELDA_BUILD_PCIE)
    // In the PCIe build the refresh lists numbers 0 to 15 at construction, without a dialog or a
    // worker.
    auto window = makeWindow();
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    // At once, without a dialog.
    QCOMPARE(combo->count(), 16);
    QCOMPARE(combo->itemText(0), QStringLiteral("0"));
    QCOMPARE(combo->itemText(15), QStringLiteral("15"));
    QVERIFY(!window->findChild<SimpleProgressDialog *>());
#else
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    workers.refresh = waitingOn(gate, {QStringLiteral("p1"), QStringLiteral("p2")});
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    // QPointer becomes null when the dialog is deleted, which is how the test sees the refresh
    // end.
    QPointer<SimpleProgressDialog> dialog = window->findChild<SimpleProgressDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // The dialog is window-modal, and the refresh button stays disabled while the gated worker
    // runs.
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
#if defined(KELDA_BUILD_NET)
    QCOMPARE(dialog->labelText(), QStringLiteral("Searching for IP..."));
#else
    QCOMPARE(dialog->labelText(), QStringLiteral("Searching for serial ports..."));
#endif
    QVERIFY(!refresh->isEnabled());
    gate->released = true;
    QTRY_VERIFY(dialog.isNull());
    QVERIFY(refresh->isEnabled());
    QCOMPARE(combo->count(), 2);
    // Once the worker is released the combo holds the worker's list, with the first entry current.
    QCOMPARE(combo->currentText(), QStringLiteral("p1"));
#if defined(KELDA_BUILD_NET)
    // The build's own refresh ends with the loopback address.
    const SearchResult local = CardSearch::searchLocalAddresses(SearchContext{makeCancelFlag(), {}});
    QVERIFY(!local.ports.isEmpty());
    QCOMPARE(local.ports.last(), QStringLiteral("127.0.0.1"));
    QCOMPARE(local.ports.count(QStringLiteral("127.0.0.1")), 1);
    QVERIFY(local.okPorts.isEmpty());
#endif
#endif
    QVERIFY(boxes.isEmpty());
}

void TestMainWindow::cancelledSearchKeepsCombo()
{
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    workers.search = waitingOn(gate, {QStringLiteral("found")}, QStringLiteral("found"));
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    // Waits for the constructor's refresh, so the combo holds its entries before the search
    // starts.
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    const int items = combo->count();
    QVERIFY(items > 0);

    search->click();
    QVERIFY(!search->isEnabled());
    QPointer<SimpleProgressDialog> dialog = window->findChild<SimpleProgressDialog *>();
    QVERIFY(dialog);
    QCOMPARE(dialog->labelText(), QStringLiteral("Searching for KELDA..."));
    QCOMPARE(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
    // Cancel changes the label and disables its own button until the worker returns.
    dialog->cancelButton()->click();
    QCOMPARE(dialog->labelText(), QStringLiteral("Cancelling operation..."));
    QVERIFY(!dialog->cancelButton()->isEnabled());
    // The worker polls the flag every millisecond; the long timeout only covers a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    QVERIFY(gate->sawCancel);
    QVERIFY(search->isEnabled());
    // The cancelled result is thrown away: the combo keeps the refresh entries and gains no
    // "found", and no box appears.
    QCOMPARE(combo->count(), items);
    QVERIFY(combo->findText(QStringLiteral("found")) < 0);
    QVERIFY(boxes.isEmpty());
}

void TestMainWindow::searchReportsCards()
{
    MainWindow::Workers workers;
#if defined(KELDA_BUILD_NET)
    const QStringList ports{QStringLiteral("198.51.100.2"), QStringLiteral("198.51.100.3")};
    // The found text is shown exactly as the worker returns it; only the ports list fills the
    // combo.
    const QString found = QStringLiteral("[02:DE:3A:5C:91:07]198.51.100.2,[02:DE:3A:5C:91:08]198.51.100.3");
#else
    const QStringList ports{QStringLiteral("2"), QStringLiteral("5")};
    const QString found = QStringLiteral("2,5");
#endif
    workers.search = returning(ports, found);
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    search->click();
    QTRY_VERIFY(search->isEnabled());
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    // A successful search replaces the combo with its ports and selects the first one.
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), ports.at(0));
    QCOMPARE(combo->itemText(1), ports.at(1));
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Information);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Information"));
    // The box is the fixed sentence, then "\n\r", then the found text.
    QCOMPARE(boxes.at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r") + found);
}

void TestMainWindow::searchFindsNothing()
{
    MainWindow::Workers workers;
    workers.search = returning({});
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    QVERIFY(combo->count() > 0);
    search->click();
    QTRY_COMPARE(boxes.size(), 1);
    QVERIFY(search->isEnabled());
    // An empty search result empties the combo. The serial build reports this as a critical error,
    // the other builds as information.
    QCOMPARE(combo->count(), 0);
    QCOMPARE(boxes.at(0).text, QStringLiteral("KELDA card not found!"));
#if defined(KELDA_BUILD_COM)
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Critical);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Error"));
#else
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Information);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Information"));
#endif
}

void TestMainWindow::searchClientFailure()
{
    MainWindow::Workers workers;
    // A worker that throws has its exception's message shown as a critical "Error" box.
    workers.search = [](const SearchContext &) -> SearchResult { throw std::runtime_error("Failed to bind socket"); };
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    const int items = combo->count();
    search->click();
    QTRY_COMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Critical);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(boxes.at(0).text, QStringLiteral("Failed to bind socket"));
    QVERIFY(search->isEnabled());
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    // The combo keeps what it had before the failed search.
    QCOMPARE(combo->count(), items);
    // The next search works as usual.
    boxes.clear();
    window.reset();
}

void TestMainWindow::threadCannotStart()
{
    MainWindow::Workers workers;
    // Every attempt to start a worker thread throws std::system_error, as a thread that cannot be
    // created would.
    workers.startThread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto window = makeWindow(workers);
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
#if !defined(KELDA_BUILD_PCIE)
    // The refresh of the constructor could not start either.
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.at(0).text.startsWith(QStringLiteral("The search could not be started: ")));
    boxes.clear();
#endif
    QVERIFY(refresh->isEnabled());
    // The search fails at once: the box appears without waiting, and the search button, the window
    // and the missing dialog show that nothing stays locked.
    search->click();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).kind, MessageBoxKind::Critical);
    QCOMPARE(boxes.at(0).title, QStringLiteral("Error"));
    QVERIFY(boxes.at(0).text.startsWith(QStringLiteral("The search could not be started: ")));
    QVERIFY(search->isEnabled());
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    QVERIFY(window->isEnabled());
}

void TestMainWindow::pcieNumbersAndSearch()
{
#if !defined(KELDA_BUILD_PCIE)
    QSKIP("PCIe build only");
#else
    // The build's own search probes 0 to 15; cards answer at 2 and 5.
    QList<int> answers;
    for (int i = 0; i < 16; ++i)
        answers << (i == 2 || i == 5 ? 0 : 2);
    FakeBoard::queueResults("iolb_board_open", answers);
    // defaultWorkers runs the build's real search, so the fake library records every probe.
    MainWindow::Workers workers = MainWindow::defaultWorkers();
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    search->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 10000);
    QCOMPARE(boxes.at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r2,5"));
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentText(), QStringLiteral("2"));
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    // Each number from 0 to 15 is opened once with the "PCIE" address, and only the cards that
    // opened are closed again, 2 before 5.
    QCOMPARE(opens.size(), 16);
    for (int i = 0; i < 16; ++i) {
        QCOMPARE(opens.at(i).address, QByteArray("PCIE"));
        QCOMPARE(opens.at(i).args.value(0), qlonglong(i));
    }
    const QList<FakeBoard::Call> closes = FakeBoard::calls("iolb_board_close");
    QCOMPARE(closes.size(), 2);
    QCOMPARE(closes.at(0).args.value(0), 2);
    QCOMPARE(closes.at(1).args.value(0), 5);
#endif
}

void TestMainWindow::serialBusyPorts()
{
#if !defined(KELDA_BUILD_COM)
    QSKIP("serial build only");
#else
    // ttyB is marked busy and the others are free.
    const QList<CardSearch::SerialPort> ports{{QStringLiteral("ttyA"), false},
                                              {QStringLiteral("ttyB"), true},
                                              {QStringLiteral("ttyD"), false}};
    MainWindow::Workers workers;
    workers.refresh = [ports](const SearchContext &context) { return CardSearch::searchSerialPorts(ports, context); };
    workers.search = [ports](const SearchContext &context) { return CardSearch::searchCards(ports, context); };
    // A busy port that does not answer is another program's: left out.
    FakeBoard::setFrameNo(15, 0);
    auto window = makeWindow(workers);
    auto *combo = window->findChild<QComboBox *>(QLatin1String(addressCombo));
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QTRY_VERIFY(refresh->isEnabled());
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QStringLiteral("ttyA"));
    QCOMPARE(combo->itemText(1), QStringLiteral("ttyD"));
    // Every port looked at got a number, in order; only the busy one is asked.
    const QList<FakeBoard::Call> probes = FakeBoard::calls("iolb_board_getcurframeno");
    // Only the busy port is queried, with its number 1 and 0 for no output. Ports are numbered in
    // list order even when left out, so ttyD has 2.
    QCOMPARE(probes.size(), 1);
    QCOMPARE(probes.at(0).args.value(0), 1);
    QCOMPARE(probes.at(0).args.value(1), 0); // no output wanted
    QCOMPARE(window->comnoForAddress(QStringLiteral("ttyD")), 2);

    // A busy port that answers is held open by this program: listed.
    FakeBoard::setFrameNo(0, 0);
    refresh->click();
    QTRY_VERIFY(refresh->isEnabled());
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(1), QStringLiteral("ttyB"));
    QVERIFY(boxes.isEmpty());

    // Search: free ports are opened and closed again; ttyD does not answer.
    FakeBoard::clearCalls();
    FakeBoard::setOpenResult("ttyD", 2);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 10000);
    // The free ports are opened with their numbers (ttyA 0, ttyD 2), and only ttyA, which opened,
    // is closed again. The busy ttyB is queried instead of opened and counts as found.
    QCOMPARE(boxes.at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\rttyA,ttyB"));
    QCOMPARE(combo->count(), 2);
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 2);
    QCOMPARE(opens.at(0).address, QByteArray("ttyA"));
    QCOMPARE(opens.at(0).args.value(0), 0);
    QCOMPARE(opens.at(1).address, QByteArray("ttyD"));
    QCOMPARE(opens.at(1).args.value(0), 2);
    QCOMPARE(FakeBoard::calls("iolb_board_close").size(), 1);
    QCOMPARE(FakeBoard::calls("iolb_board_getcurframeno").size(), 1);
    QVERIFY(!FakeBoard::isOpen(0));
#endif
}

void TestMainWindow::openAgainKeepsTheTab_data()
{
    QTest::addColumn<bool>("heldElsewhere");   // the number is open at another address first
    QTest::newRow("same address") << false;
    QTest::newRow("number open at another address") << true;
}

// The library reports an open card open again at its own address and leaves
// it as it is; the window then keeps the one tab and says nothing.
void TestMainWindow::openAgainKeepsTheTab()
{
    // The number is looked up before clicking. For PCIe it is the typed card number 7.
    QFETCH(bool, heldElsewhere);
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
#if defined(KELDA_BUILD_NET)
    setAddress(*window, QStringLiteral("192.168.1.30"), QStringLiteral("5000"));
    const int comno = window->comnoForAddress(QStringLiteral("192.168.1.30:5000"));
#elif defined(KELDA_BUILD_COM)
    setAddress(*window, QStringLiteral("ttyS4"));
    const int comno = window->comnoForAddress(QStringLiteral("ttyS4"));
#else
    setAddress(*window, QStringLiteral("7"));
    const int comno = 7;
#endif
    if (heldElsewhere) {
        // The fake opens the same number at another address first, so the window's open fails with
        // the library's error 6.
        QCOMPARE(iolb_board_open("elsewhere", static_cast<unsigned short>(comno)), 0);
        open->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).title, QStringLiteral("Failed to open"));
        QCOMPARE(boxes.at(0).text, boardErrorText(6));
        QCOMPARE(tabs->count(), 0);
        // Not the window's card: it stays open for its holder.
        QVERIFY(FakeBoard::isOpen(comno));
        QCOMPARE(FakeBoard::callCount("iolb_board_close"), 0);
        return;
    }

    open->click();
    QCOMPARE(tabs->count(), 1);
    QPointer<QWidget> panel = tabs->widget(0);
    // The first open registers a report callback for the card.
    QVERIFY(FakeBoard::callback(comno));
    FakeBoard::clearCalls();
    open->click();
    // The second Open calls the library once more but shows no box, keeps the same panel widget,
    // does not close the card and leaves its callback registered.
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 1);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->widget(0), panel.data());
    // The card stays open and its panel keeps receiving its reports.
    QVERIFY(FakeBoard::isOpen(comno));
    QCOMPARE(FakeBoard::callCount("iolb_board_close"), 0);
    QVERIFY(FakeBoard::callback(comno));
}

void TestMainWindow::pcieSearchKeepsOpenCards_data()
{
    // Status returned when the search asks held card 3 for its frame number; a non-zero status
    // such as 21 leaves card 3 out of the found list.
    QTest::addColumn<int>("heldAnswers");   // status of the held card's frame number
    QTest::addColumn<QList<int>>("present"); // cards that open to a probe
    QTest::addColumn<QString>("found");
    QTest::newRow("with other cards") << 0 << QList<int>{2, 5} << QStringLiteral("2,3,5");
    QTest::newRow("the only card") << 0 << QList<int>{} << QStringLiteral("3");
    QTest::newRow("held card silent") << 21 << QList<int>{2} << QStringLiteral("2");
    QTest::newRow("nothing answers") << 21 << QList<int>{} << QString();
}

// A card that a tab holds open is found without being opened and closed
// again by the search, which would take it from its tab.
void TestMainWindow::pcieSearchKeepsOpenCards()
{
#if !defined(KELDA_BUILD_PCIE)
    QSKIP("PCIe build only");
#else
    QFETCH(int, heldAnswers);
    QFETCH(QList<int>, present);
    QFETCH(QString, found);
    auto window = makeWindow(MainWindow::defaultWorkers());
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    setAddress(*window, QStringLiteral("3"));
    // Card 3 is opened first, so a tab holds it throughout the search.
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(tabs->count(), 1);
    QPointer<QWidget> panel = tabs->widget(0);

    FakeBoard::clearCalls();
    FakeBoard::setFrameNo(heldAnswers, 0);
    QList<int> answers;
    // The queue has 15 entries because number 3 is never probed by opening; results are used in
    // probe order for 0 to 2 and 4 to 15.
    for (int i = 0; i < 16; ++i) {
        if (i != 3)
            answers << (present.contains(i) ? 0 : 2);
    }
    FakeBoard::queueResults("iolb_board_open", answers);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 10000);
    if (found.isEmpty())
        QCOMPARE(boxes.at(0).text, QStringLiteral("KELDA card not found!"));
    else
        QCOMPARE(boxes.at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r") + found);

    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    // All other numbers are opened once, card 3 never, and only the present cards are closed
    // again.
    QCOMPARE(opens.size(), 15);
    for (const FakeBoard::Call &call : opens)
        QVERIFY(call.args.value(0) != 3);
    const QList<FakeBoard::Call> closes = FakeBoard::calls("iolb_board_close");
    QCOMPARE(closes.size(), present.size());
    for (const FakeBoard::Call &call : closes)
        QVERIFY(present.contains(int(call.args.value(0))));
    // The held card was asked whether it answers, as the serial search asks a port it holds.
    bool asked = false;
    // The search still asks the held card 3 for its frame number, with 0 for no output.
    for (const FakeBoard::Call &call : FakeBoard::calls("iolb_board_getcurframeno"))
        asked = asked || (call.args.value(0) == 3 && call.args.value(1) == 0);
    QVERIFY(asked);
    // After the search card 3 is still open with its callback, in its original tab.
    QVERIFY(FakeBoard::isOpen(3));
    QVERIFY(FakeBoard::callback(3));
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->widget(0), panel.data());
#endif
}

void TestMainWindow::moduleVersionText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("version");
    // The marker comes from a build macro; the tests only place the version text after it.
    const QByteArray marker(KELDA_FILE_VERSION_MARKER);
    QTest::newRow("plain") << (QByteArray("\x7f" "ELF....") + marker + QByteArray("2.1.0.7", 8) + "tail")
                           << QStringLiteral("2.1.0.7");
    QTest::newRow("largest") << (marker + QByteArray("65535.0.65535.12", 17)) << QStringLiteral("65535.0.65535.12");
    QTest::newRow("leading zeros") << (marker + QByteArray("01.002.3.4", 11)) << QStringLiteral("1.2.3.4");
    QTest::newRow("no marker") << QByteArray("nothing here 1.2.3.4", 21) << QString();
    // Anything but four non-empty all-digit parts, each at most 65535, gives an empty string:
    // "1.2.3", "1.2.3.4.5", "65536.0.0.0", "1.2.x.4" and "1..3.4" all fail.
    QTest::newRow("three parts") << (marker + QByteArray("1.2.3", 6)) << QString();
    QTest::newRow("five parts") << (marker + QByteArray("1.2.3.4.5", 10)) << QString();
    QTest::newRow("too big") << (marker + QByteArray("65536.0.0.0", 12)) << QString();
    QTest::newRow("letters") << (marker + QByteArray("1.2.x.4", 8)) << QString();
    QTest::newRow("empty part") << (marker + QByteArray("1..3.4", 7)) << QString();
    // This QByteArray is built without the terminating zero, so text that ends at the end of the
    // file is rejected.
    QTest::newRow("cut off") << (marker + QByteArray("1.2.3.4")) << QString();
}

void TestMainWindow::moduleVersionText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, version);
    // The process id in the name keeps parallel test runs from writing the same file.
    const QString path = QDir::temp().filePath(QStringLiteral("panel-version-%1.bin").arg(QCoreApplication::applicationPid()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(ModuleVersion::moduleVersionText(path), version);
    QFile::remove(path);
    // Once the file is removed, reading it gives an empty string rather than an error.
    QCOMPARE(ModuleVersion::moduleVersionText(path), QString());
}

void TestMainWindow::versionTitle()
{
    // Before any board library is loaded there is no library version, and the title shows only the
    // application's version text.
    QCOMPARE(MainWindow::libraryVersionText(), QString());
    {
        auto window = makeWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("KELDA AppVer:6.25.301.1"));
    }
    // The other builds' libraries do not count, though "KELDA" is in every name.
    const QStringList others = QStringLiteral(VERSION_LIBS_OTHER).split(QLatin1Char(';'));
    // Loads each of the other builds' libraries with RTLD_NOW; on failure QVERIFY2 prints
    // dlerror's message. None of them may provide this build's library version.
    for (const QString &other : others)
        QVERIFY2(dlopen(QFile::encodeName(other).constData(), RTLD_NOW), dlerror());
    QCOMPARE(MainWindow::libraryVersionText(), QString());

    QVERIFY2(dlopen(VERSION_LIB_OWN, RTLD_NOW), dlerror());
    // Once the build's own library is loaded, its version is read, and a new window adds "
    // DllVer:" and that version to the title.
    QCOMPARE(MainWindow::libraryVersionText(), QStringLiteral(VERSION_OWN));
    auto window = makeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("KELDA AppVer:6.25.301.1  DllVer:" VERSION_OWN));

    // A language switch gives the form's title back.
    QEvent change(QEvent::LanguageChange);
    // A LanguageChange event re-applies the form's texts, and the title falls back to the form's
    // "BoardPanel".
    QCoreApplication::sendEvent(window.get(), &change);
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardPanel"));
}

// QTEST_MAIN creates the QApplication that the widgets need and runs the slots; the moc file is
// included because TestMainWindow is declared in this .cpp.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
