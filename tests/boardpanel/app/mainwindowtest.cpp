/*
 * Holds the shared test body for the window of every build. Each case builds a MainWindow with
 * injected workers that take the place of the background refresh and search. It then drives the
 * window through widgets found by object name and checks the message boxes captured by
 * ScopedDialogs and the library calls recorded by FakeBoard. Before each case, init resets
 * FakeBoard, installs a fresh box capture and deletes the settings file; cleanup drains pending
 * events and drops the capture. Subclasses supply the build-specific parts through virtuals:
 * sample cards, library addresses, card numbers, the empty-field rows, the nothing-found box, and
 * whether addresses are remembered or refreshed in the background.
 */
#include "tests/boardpanel/app/mainwindowtest.h"

#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/common/keldasettings.h"
#include "boardpanel/app/moduleversion.h"
#include "boardpanel/app/simpleprogressdialog.h"
#include "platform/api/boarderrortext.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/recorder/recorderwindow.h"
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <chrono>
#include <dlfcn.h>
#include <system_error>
#include <thread>

// Builds a worker that ignores its context and at once returns fixed ports for the combo and an
// okPorts text, which the window appends to its found message.
MainWindow::Worker returning(const QStringList &ports, const QString &okPorts)
{
    return [ports, okPorts](const SearchContext &) { return SearchResult{ports, okPorts}; };
}

// Polls every millisecond, at most 20000 times, until the gate is released or the window sets the
// cancel flag. It returns its result even after a cancel, so cancelledSearchKeepsCombo can check
// that the window throws that result away.
MainWindow::Worker waitingOn(std::shared_ptr<Gate> gate, const QStringList &ports, const QString &okPorts)
{
    return [gate, ports, okPorts](const SearchContext &context) {
        for (int i = 0; i < 20000 && !gate->released && !context.cancelFlag->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is read after the loop, so sawCancel is true when the loop was left because of
        // a cancel.
        gate->sawCancel = context.cancelFlag->load();
        return SearchResult{ports, okPorts};
    };
}

// Only the pointer to comboName is kept, and addressCombo reads it on every call, so subclasses
// pass a string literal that outlives the test.
MainWindowTest::MainWindowTest(const char *comboName, QObject *parent)
    : QObject(parent), addressComboName(comboName)
{
}

void MainWindowTest::initTestCase()
{
    // Settings go to a test folder, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Registered so that Qt can carry CancelFlag values in queued signal arguments between the
    // worker thread and the window.
    qRegisterMetaType<CancelFlag>("CancelFlag");
    // English source texts: no catalogue lies beside the test.
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
}

void MainWindowTest::init()
{
    FakeBoard::reset();
    dialogs = std::make_unique<ScopedDialogs>();
    // Deleting the settings file means no case sees an address or language left behind by an
    // earlier one.
    QFile::remove(KeldaSettings::filePath());
}

void MainWindowTest::cleanup()
{
    // A worker left running by a failed test must not outlive the next one.
    QTest::qWait(0);
    dialogs.reset();
}

// Fills in any worker the case left empty. The default refresh lists two fixed addresses, so the
// combo is not empty, and the default search finds nothing. Showing the window matters, because a
// hidden window does not write the language setting.
std::unique_ptr<MainWindow> MainWindowTest::makeWindow(MainWindow::Workers workers)
{
    if (!workers.refresh)
        workers.refresh = returning({QStringLiteral("192.168.1.5"), QStringLiteral("127.0.0.1")});
    if (!workers.search)
        workers.search = returning({});
    auto window = std::make_unique<MainWindow>(workers);
    window->show();
    return window;
}

QComboBox *MainWindowTest::addressCombo(MainWindow &window) const
{
    return window.findChild<QComboBox *>(QLatin1String(addressComboName));
}

void MainWindowTest::setAddress(MainWindow &window, const Card &card)
{
    QComboBox *combo = addressCombo(window);
    // Clearing the current index first means the typed text is not mixed up with a selected list
    // item.
    combo->setCurrentIndex(-1);
    combo->setEditText(card.text);
}

// The build's own widgets are checked by its part (addressWidgetsMatchBuild).
void MainWindowTest::formMatchesBuild()
{
    auto window = makeWindow();
    // Equal minimum and maximum sizes keep the form at exactly 850 by 570.
    QCOMPARE(window->size(), QSize(850, 570));
    QCOMPARE(window->minimumSize(), QSize(850, 570));
    QCOMPARE(window->maximumSize(), QSize(850, 570));
    auto *label = window->findChild<QLabel *>(QStringLiteral("label"));
    auto *combo = addressCombo(*window);
    QVERIFY(label && combo && combo->isEditable());
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QCOMPARE(refresh->size(), QSize(24, 24));
    QVERIFY(refresh->text().isEmpty());
    QVERIFY(!refresh->icon().isNull());
    QCOMPARE(refresh->iconSize(), QSize(16, 16));
    auto *home = window->findChild<QLabel *>(QStringLiteral("labelHome"));
    QCOMPARE(home->text(), QStringLiteral("Welcome to KELDA"));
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
    QCOMPARE(language->currentIndex(), 1);
    QVERIFY(!QIcon(QStringLiteral(":/image/BoardPanel.ico")).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/image/Com.png")).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/image/PCIe.png")).isNull());
    QCOMPARE(QImage(QStringLiteral(":/image/update.bmp")).size(), QSize(16, 16));
}

// Numbers go to the lowest free slot and stay with their address. "a" gets 0, "b" gets 1, and
// asking for "a" again gives 0 back. x2 to x15 then fill slots 2 to 15, so the seventeenth
// distinct address gets -1.
void MainWindowTest::comnoForAddressHandsOutLowestFree()
{
    auto window = makeWindow();
    QCOMPARE(window->comnoForAddress(QStringLiteral("a")), 0);
    QCOMPARE(window->comnoForAddress(QStringLiteral("b")), 1);
    QCOMPARE(window->comnoForAddress(QStringLiteral("a")), 0);
    for (int i = 2; i < 16; ++i)
        QCOMPARE(window->comnoForAddress(QStringLiteral("x%1").arg(i)), i);
    QCOMPARE(window->comnoForAddress(QStringLiteral("full")), -1);
    // Nothing was recorded for the refused address.
    QCOMPARE(window->comnoForAddress(QStringLiteral("full")), -1);
}

void MainWindowTest::emptyFieldsAreRejected_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
    // Each row gives an address, a port and the expected error text; the build decides which rows
    // exist.
    addEmptyFieldRows();
}

void MainWindowTest::emptyFieldsAreRejected()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, message);
    auto window = makeWindow();
    setAddress(*window, {address, port});
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Error"));
    QCOMPARE(dialogs->boxes().at(0).text, message);
    // The box has no parent widget.
    QCOMPARE(dialogs->boxes().at(0).parent, static_cast<QWidget *>(nullptr));
    // The input is refused before the library is called and before anything is saved.
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 0);
    QVERIFY(!KeldaSettings::contains(QStringLiteral("CardLast"), QStringLiteral("IP")));
}

void MainWindowTest::failedOpenShowsLibraryText()
{
    auto window = makeWindow();
    const Card card = sampleCard(3);
    // The failure code -2 is keyed to the sample card's library address. The box must show the
    // library's own text for that code, unchanged.
    FakeBoard::setOpenResult(libraryAddress(card), -2);
    setAddress(*window, card);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Failed to open"));
    QCOMPARE(dialogs->boxes().at(0).text, boardErrorText(-2));
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 0);
}

void MainWindowTest::openRemembersAddress()
{
    auto window = makeWindow();
    const Card card = sampleCard(2);
    setAddress(*window, card);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 1);
    // Whether the address is saved depends on the build; both branches check the same two keys.
    if (remembersAddress()) {
        QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString(), card.text);
        QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("Port")).toString(), card.port);
    } else {
        QVERIFY(!KeldaSettings::contains(QStringLiteral("CardLast"), QStringLiteral("IP")));
        QVERIFY(!KeldaSettings::contains(QStringLiteral("CardLast"), QStringLiteral("Port")));
    }
}

void MainWindowTest::tabIconMatchesBuild()
{
    const QSize size(16, 16);
    const QImage expected = QIcon(tabIconFile()).pixmap(size).toImage();
    // The two icons differ, so the build's one is told apart.
    QVERIFY(QIcon(QStringLiteral(":/image/Com.png")).pixmap(size).toImage()
            != QIcon(QStringLiteral(":/image/PCIe.png")).pixmap(size).toImage());
    auto window = makeWindow();
    setAddress(*window, sampleCard(0));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->count(), 1);
    // Icons cannot be compared directly, so both are rendered at 16 by 16 and the images are
    // compared.
    QCOMPARE(tabs->tabIcon(0).pixmap(size).toImage(), expected);
}

void MainWindowTest::homePageAfterLastTab()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *stack = window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    // The two addresses differ, so the second open adds a second tab instead of reusing the first.
    setAddress(*window, {QStringLiteral("1"), QStringLiteral("1")});
    open->click();
    setAddress(*window, {QStringLiteral("2"), QStringLiteral("1")});
    open->click();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(stack->currentIndex(), 1);
    // Emitting the signal directly acts like the tab's close button. After the first close one tab
    // remains and page 1 stays shown; only the last close returns to the home page, and each close
    // closes its card.
    emit tabs->tabCloseRequested(0);
    QCOMPARE(stack->currentIndex(), 1);
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(FakeBoard::callCount("iolb_board_close"), 2);
}

void MainWindowTest::languageWrittenOnlyByUser()
{
    // Fixes the starting language, so the preset index 1 does not depend on earlier cases.
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
    auto window = makeWindow();
    auto *language = window->findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"));
    QCOMPARE(language->currentIndex(), 1);
    // Showing the window with its preset choice writes nothing; only the later index changes do.
    QVERIFY(!KeldaSettings::contains(QStringLiteral("Language"), QStringLiteral("CurLan")));

    language->setCurrentIndex(0);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan")).toInt(), 0);
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 0);
    language->setCurrentIndex(1);
    QCOMPARE(KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan")).toInt(), 1);
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 1);

    // A window that is not shown writes nothing.
    QFile::remove(KeldaSettings::filePath());
    // This window is never shown, and its thread starter is left empty.
    MainWindow hidden(MainWindow::Workers{returning({}), returning({}), {}});
    hidden.findChild<QComboBox *>(QStringLiteral("comboBoxLanguage"))->setCurrentIndex(0);
    QVERIFY(!KeldaSettings::contains(QStringLiteral("Language"), QStringLiteral("CurLan")));
    QCOMPARE(int(GQTranslatorManager::instance()->language()), 1);
    // Waits for the hidden window's own refresh to end before the window is destroyed at the end
    // of the scope.
    QTRY_VERIFY(hidden.findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
}

void MainWindowTest::progressDialogShape()
{
    QWidget parent;
    // A range of 0 to 0 makes the progress bar a busy indicator with no percentage.
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, &parent);
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    // Stays a plain dialog window type while still carrying the frameless hint.
    QCOMPARE(dialog.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    QCOMPARE(dialog.parentWidget(), &parent);
    QCOMPARE(dialog.labelText(), QStringLiteral("Working"));
    QCOMPARE(dialog.progressBar()->minimum(), 0);
    QCOMPARE(dialog.progressBar()->maximum(), 0);
    QCOMPARE(dialog.minimumSize(), QSize(280, 100));
    QCOMPARE(dialog.styleSheet(), QStringLiteral("QDialog {  background-color: white;  border: 1px solid #cccccc;  "
                                                 "border-radius: 5px;}QPushButton {  padding: 3px;}"));
    const QFontMetrics metrics(dialog.cancelButton()->font());
    // The cancel button's minimum size is its text width plus 20 and its line height plus 20,
    // taken from the button's own font.
    QCOMPARE(dialog.cancelButton()->minimumSize(),
             QSize(metrics.horizontalAdvance(QStringLiteral("Cancel")) + 20, metrics.height() + 20));
    SimpleProgressDialog ranged(QStringLiteral("x"), QStringLiteral("y"), 2, 9, nullptr);
    QCOMPARE(ranged.progressBar()->minimum(), 2);
    QCOMPARE(ranged.progressBar()->maximum(), 9);
}

void MainWindowTest::progressDialogIgnoresEscapeAndClose()
{
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Escape, close() and a sent close event are all refused while the dialog works; close()
    // returns false because the event is ignored. Only done() hides it.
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

void MainWindowTest::progressDialogDrags()
{
    SimpleProgressDialog dialog(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 0, nullptr);
    dialog.move(100, 100);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QPoint start = dialog.frameGeometry().topLeft();
    const QPoint grab(20, 15);
    // A left press at the local point (20, 15) starts a drag. A move 40 by 30 further shifts the
    // frame by the same amount; QTRY allows for the window system moving it late.
    QMouseEvent press(QEvent::MouseButtonPress, grab, dialog.mapToGlobal(grab), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &press);
    QVERIFY(press.isAccepted());
    const QPoint target = dialog.mapToGlobal(grab) + QPoint(40, 30);
    QMouseEvent move(QEvent::MouseMove, grab + QPoint(40, 30), target, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &move);
    QTRY_COMPARE(dialog.frameGeometry().topLeft(), start + QPoint(40, 30));

    QMouseEvent right(QEvent::MouseButtonPress, grab, dialog.mapToGlobal(grab), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &right);
    // A right press is not taken, so only the left button drags.
    QVERIFY(!right.isAccepted());
}

void MainWindowTest::cancelledSearchKeepsCombo()
{
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    // The gate is never released, so the search runs until it is cancelled.
    workers.search = waitingOn(gate, {QStringLiteral("found")}, QStringLiteral("found"));
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    // Waits for the constructor's refresh to finish, so the combo count taken next is final.
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    const int items = combo->count();
    QVERIFY(items > 0);

    search->click();
    QVERIFY(!search->isEnabled());
    QPointer<SimpleProgressDialog> dialog = window->findChild<SimpleProgressDialog *>();
    QVERIFY(dialog);
    QCOMPARE(dialog->labelText(), QStringLiteral("Searching for KELDA..."));
    QCOMPARE(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
    // Cancelling relabels the dialog and disables its button. The dialog goes only when the worker
    // has returned, within up to 10 seconds.
    dialog->cancelButton()->click();
    QCOMPARE(dialog->labelText(), QStringLiteral("Cancelling operation..."));
    QVERIFY(!dialog->cancelButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    QVERIFY(gate->sawCancel);
    QVERIFY(search->isEnabled());
    // The returned "found" port is dropped: the combo is unchanged and no box appears.
    QCOMPARE(combo->count(), items);
    QVERIFY(combo->findText(QStringLiteral("found")) < 0);
    QVERIFY(dialogs->boxes().isEmpty());
}

// The window shows what the worker found, whatever the build: network cards
// or card numbers.
void MainWindowTest::searchReportsCards_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("found");
    QTest::newRow("network cards") << QStringList{QStringLiteral("198.51.100.2"), QStringLiteral("198.51.100.3")}
                                   << QStringLiteral("[02:DE:3A:5C:91:07]198.51.100.2,[02:DE:3A:5C:91:08]198.51.100.3");
    // In both rows the window lists the ports in order and reports the found text unchanged.
    QTest::newRow("card numbers") << QStringList{QStringLiteral("2"), QStringLiteral("5")} << QStringLiteral("2,5");
}

void MainWindowTest::searchReportsCards()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, found);
    MainWindow::Workers workers;
    workers.search = returning(ports, found);
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    search->click();
    QTRY_VERIFY(search->isEnabled());
    // Waits separately until no progress dialog is left as a child of the window.
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), ports.at(0));
    QCOMPARE(combo->itemText(1), ports.at(1));
    // The old combo entries are replaced, and the first found port is selected.
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Information);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Information"));
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r") + found);
}

void MainWindowTest::searchFindsNothing()
{
    MainWindow::Workers workers;
    workers.search = returning({});
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    QVERIFY(combo->count() > 0);
    search->click();
    QTRY_COMPARE(dialogs->boxes().size(), 1);
    QVERIFY(search->isEnabled());
    // The "not found" text is the same in every build; only its kind and title come from
    // nothingFoundBox.
    QCOMPARE(combo->count(), 0);
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("KELDA card not found!"));
    const Box expected = nothingFoundBox();
    QCOMPARE(dialogs->boxes().at(0).kind, expected.kind);
    QCOMPARE(dialogs->boxes().at(0).title, expected.title);
}

void MainWindowTest::searchClientFailure()
{
    MainWindow::Workers workers;
    // An exception thrown by the worker ends the search. Its what() text becomes the error box,
    // and the combo keeps its items.
    workers.search = [](const SearchContext &) -> SearchResult { throw std::runtime_error("Failed to bind socket"); };
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"))->isEnabled());
    const int items = combo->count();
    search->click();
    QTRY_COMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Error"));
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("Failed to bind socket"));
    QVERIFY(search->isEnabled());
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    QCOMPARE(combo->count(), items);
    // The next search works as usual.
    dialogs->clearBoxes();
    window.reset();
}

void MainWindowTest::threadCannotStart()
{
    MainWindow::Workers workers;
    // Every attempt to start a thread fails with a system_error. The box shows a fixed prefix
    // followed by the error's message.
    workers.startThread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto window = makeWindow(workers);
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    // Only builds that refresh in the background start a thread in the constructor, so only they
    // already show one box here.
    if (refreshesInBackground()) {
        // The refresh of the constructor could not start either.
        QCOMPARE(dialogs->boxes().size(), 1);
        QVERIFY(dialogs->boxes().at(0).text.startsWith(QStringLiteral("The search could not be started: ")));
        dialogs->clearBoxes();
    }
    QVERIFY(refresh->isEnabled());
    search->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Error"));
    QVERIFY(dialogs->boxes().at(0).text.startsWith(QStringLiteral("The search could not be started: ")));
    QVERIFY(search->isEnabled());
    QTRY_VERIFY(!window->findChild<SimpleProgressDialog *>());
    // After the failed start the buttons and the window are usable again.
    QVERIFY(window->isEnabled());
}

void MainWindowTest::openAgainKeepsTheTab_data()
{
    QTest::addColumn<bool>("heldElsewhere"); // the number is open at another address first
    QTest::newRow("same address") << false;
    QTest::newRow("number open at another address") << true;
}

// The library reports an open card open again at its own address and leaves
// it as it is; the window then keeps the one tab and says nothing.
void MainWindowTest::openAgainKeepsTheTab()
{
    QFETCH(bool, heldElsewhere);
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    const Card card = sampleCard(4);
    setAddress(*window, card);
    // Asks the build for the number this card will be opened under, so it can be taken elsewhere
    // first.
    const int comno = comnoOf(*window, card);
    if (heldElsewhere) {
        // Opening the same number under another address straight through the library makes the
        // window's open fail. The box then shows the library's text for code 6.
        QCOMPARE(iolb_board_open("elsewhere", static_cast<unsigned short>(comno)), 0);
        open->click();
        QCOMPARE(dialogs->boxes().size(), 1);
        QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Failed to open"));
        QCOMPARE(dialogs->boxes().at(0).text, boardErrorText(6));
        QCOMPARE(tabs->count(), 0);
        // Not the window's card: it stays open for its holder.
        QVERIFY(FakeBoard::isOpen(comno));
        QCOMPARE(FakeBoard::callCount("iolb_board_close"), 0);
        return;
    }

    open->click();
    QCOMPARE(tabs->count(), 1);
    QPointer<QWidget> panel = tabs->widget(0);
    // A report callback is registered for the card's number while its panel exists.
    QVERIFY(FakeBoard::callback(comno));
    FakeBoard::clearCalls();
    open->click();
    // The second click still calls open once. Its open-again answer counts as success, so no box
    // appears and no second tab is added.
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 1);
    QVERIFY(dialogs->boxes().isEmpty());
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->widget(0), panel.data());
    // The card stays open and its panel keeps receiving its reports.
    QVERIFY(FakeBoard::isOpen(comno));
    QCOMPARE(FakeBoard::callCount("iolb_board_close"), 0);
    QVERIFY(FakeBoard::callback(comno));
}

void MainWindowTest::moduleVersionText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("version");
    const QByteArray marker(KELDA_FILE_VERSION_MARKER);
    QTest::newRow("plain") << (QByteArray("\x7f"
                                          "ELF....")
                               + marker + QByteArray("2.1.0.7", 8) + "tail")
                           << QStringLiteral("2.1.0.7");
    QTest::newRow("largest") << (marker + QByteArray("65535.0.65535.12", 17)) << QStringLiteral("65535.0.65535.12");
    QTest::newRow("leading zeros") << (marker + QByteArray("01.002.3.4", 11)) << QStringLiteral("1.2.3.4");
    QTest::newRow("no marker") << QByteArray("nothing here 1.2.3.4", 21) << QString();
    QTest::newRow("three parts") << (marker + QByteArray("1.2.3", 6)) << QString();
    QTest::newRow("five parts") << (marker + QByteArray("1.2.3.4.5", 10)) << QString();
    QTest::newRow("too big") << (marker + QByteArray("65536.0.0.0", 12)) << QString();
    QTest::newRow("letters") << (marker + QByteArray("1.2.x.4", 8)) << QString();
    QTest::newRow("empty part") << (marker + QByteArray("1..3.4", 7)) << QString();
    QTest::newRow("cut off") << (marker + QByteArray("1.2.3.4")) << QString();
}

void MainWindowTest::moduleVersionText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, version);
    // The process id in the file name keeps parallel runs from sharing the file.
    const QString path = QDir::temp().filePath(QStringLiteral("panel-version-%1.bin").arg(QCoreApplication::applicationPid()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(ModuleVersion::moduleVersionText(path), version);
    QFile::remove(path);
    // A missing file gives an empty string.
    QCOMPARE(ModuleVersion::moduleVersionText(path), QString());
}

void MainWindowTest::versionTitle()
{
    // No library of this build is loaded yet, so the title carries only the app version.
    QCOMPARE(MainWindow::libraryVersionText(), QString());
    {
        auto window = makeWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("KELDA AppVer:6.25.301.1"));
    }
    // The other builds' libraries do not count, though "KELDA" is in every name.
    const QStringList others = QStringLiteral(VERSION_LIBS_OTHER).split(QLatin1Char(';'));
    for (const QString &other : others)
        QVERIFY2(dlopen(QFile::encodeName(other).constData(), RTLD_NOW), dlerror());
    QCOMPARE(MainWindow::libraryVersionText(), QString());

    QVERIFY2(dlopen(VERSION_LIB_OWN, RTLD_NOW), dlerror());
    QCOMPARE(MainWindow::libraryVersionText(), QStringLiteral(VERSION_OWN));
    auto window = makeWindow();
    // With the build's own library loaded, its version follows the app version after two spaces.
    QCOMPARE(window->windowTitle(), QStringLiteral("KELDA AppVer:6.25.301.1  DllVer:" VERSION_OWN));

    // A language switch gives the form's title back.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window.get(), &change);
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardPanel"));
}

void MainWindowTest::recorderFromTabMenuAndShortcut()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    const QSize size = window->size();
    setAddress(*window, sampleCard(0));
    open->click();
    setAddress(*window, sampleCard(1));
    open->click();
    QCOMPARE(tabs->count(), 2);
    auto *first = qobject_cast<KELDAWidget *>(tabs->widget(0));
    auto *second = qobject_cast<KELDAWidget *>(tabs->widget(1));

    // The second tab's context menu opens the second card's recorder.
    QTabBar *bar = tabs->tabBar();
    // Asks for the menu at the centre of the second tab, as a right-click there would.
    emit bar->customContextMenuRequested(bar->tabRect(1).center());
    QMenu *menu = window->findChild<QMenu *>();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Recorder..."));
    menu->actions().first()->trigger();
    RecorderWindow *recorder = RecorderWindow::find(second);
    QVERIFY(recorder);
    QVERIFY(recorder->isWindow());
    QVERIFY(recorder->isVisible());
    QVERIFY(recorder->windowTitle().contains(tabs->tabText(1)));
    QCOMPARE(RecorderWindow::find(first), nullptr);
    // Its exports name the card as keldactl does: by the address it was
    // opened with (a PCIe card by its number).
    const QString address = QString::fromUtf8(libraryAddress(sampleCard(1)));
    QCOMPARE(recorder->exportName(),
             address == QLatin1String("PCIE") ? address + QString::number(second->comno()) : address);

    // Ctrl+R opens the current card's recorder; again it raises the same one.
    QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<SimpleProgressDialog *>(), 10000);
    tabs->setCurrentIndex(0);
    // The window is made active and the tabs get focus, so the shortcut reaches the window.
    QApplication::setActiveWindow(window.get());
    tabs->setFocus();
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    RecorderWindow *firstRecorder = RecorderWindow::find(first);
    QVERIFY(firstRecorder);
    QApplication::setActiveWindow(window.get());
    tabs->setFocus();
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(RecorderWindow::find(first), firstRecorder);
    // One recorder a card, each a window of the main window's.
    QCOMPARE(window->findChildren<RecorderWindow *>().size(), 2);
    QCOMPARE(RecorderWindow::find(second), recorder);
    // The window keeps its fixed size.
    QCOMPARE(window->size(), size);
}

void MainWindowTest::closingTabKeepsRecording()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    setAddress(*window, sampleCard(0));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    auto *page = qobject_cast<KELDAWidget *>(tabs->widget(0));
    QPointer<RecorderWindow> recorder = RecorderWindow::openFor(page, tabs->tabText(0));
    FakeBoard::Report report;
    // The report goes in from another thread, as the library's callback does. The recorder ends up
    // with one buffered entry.
    report.outputstatus = 4;
    report.framenum = 1;
    FakeBoard::fireCallbacksOnThread(comnoOf(*window, sampleCard(0)), {report});
    QVERIFY(recorder);
    emit tabs->tabCloseRequested(0);
    // The tab closes its card as before; its recording stays to be exported.
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(FakeBoard::callCount("iolb_board_close"), 1);
    // Closing the tab also removes the card's report callback.
    QVERIFY(!FakeBoard::callback(comnoOf(*window, sampleCard(0))));
    QVERIFY(recorder);
    QVERIFY(recorder->isVisible());
    QVERIFY(recorder->isCardClosed());
    QCOMPARE(recorder->buffer().size(), std::size_t(1));
    QVERIFY(recorder->findChild<QLabel *>(QStringLiteral("labelStatus"))->text().startsWith(QStringLiteral("Card closed")));
    // The card opened again gets a recorder of its own.
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    auto *again = qobject_cast<KELDAWidget *>(tabs->widget(0));
    QVERIFY(again);
    // The new panel starts without a recorder, and openFor gives it a different one.
    QCOMPARE(RecorderWindow::find(again), nullptr);
    RecorderWindow *second = RecorderWindow::openFor(again, tabs->tabText(0));
    QVERIFY(second != recorder);
    // Both go with the main window.
    window.reset();
    // The closed card's recorder is a child of the main window, so destroying the window destroys
    // it too.
    QVERIFY(recorder.isNull());
}
