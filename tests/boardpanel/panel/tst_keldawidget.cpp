/*
 * Drives a KELDAWidget page against the fake board library and checks what it shows and which
 * iolb_ calls it makes, in what order and with which arguments. init resets the fake to a 32-in,
 * 32-out card with firmware 11, deletes the settings file and collects message boxes, so each test
 * starts from form defaults. Tests cover construction, card types, LED reads and writes, coalesced
 * callbacks from another thread, connection polling, delayed switch-off, the cycle-output timer,
 * the pulse generator, per-card settings and retranslation.
 */
#include "boardpanel/common/keldasettings.h"
#include "platform/api/boarderrortext.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/panel/ledbutton.h"
#include "boardpanel/panel/ledwidget.h"
#include "tests/boardpanel/fakelib/fakeboard.h"
#include "tests/support/scopeddialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <algorithm>

namespace {

// Finds the grid container by object name and sorts its LEDs by id, so the list index equals the
// line number within the shown group; a missing container gives an empty list.
QList<LedWidget *> leds(KELDAWidget &page, const char *container)
{
    auto *grid = page.findChild<QWidget *>(QLatin1String(container));
    QList<LedWidget *> list = grid ? grid->findChildren<LedWidget *>() : QList<LedWidget *>();
    std::sort(list.begin(), list.end(), [](LedWidget *a, LedWidget *b) { return a->id() < b->id(); });
    return list;
}

// isVisibleTo(&page) counts LEDs that would be visible, so the count also works on pages never
// shown.
int shownCount(const QList<LedWidget *> &list, KELDAWidget &page)
{
    return int(std::count_if(list.begin(), list.end(), [&page](LedWidget *led) { return led->isVisibleTo(&page); }));
}

// Builds an expected argument list to compare with FakeBoard::Call::args.
QList<qlonglong> args(std::initializer_list<qlonglong> values)
{
    return QList<qlonglong>(values);
}

// Set by the build system for the build the page is linked into.
constexpr bool pcieBuild = KELDA_TEST_PCIE_BUILD;

} // namespace

class TestKELDAWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formTexts();
    void constructionCalls();
    void cardTypes_data();
    void cardTypes();
    void boardInfoFails();
    void groupSelectionReadsGroup();
    void clickWritesLineOfGroup();
    void readPortsShowsWords();
    void destructorRemovesCallbackThenCloses();

    void callbacksCoalesced();
    void callbackAfterRedrawRedrawsAgain();
    void queuedUpdatesDiscardedWithPage();
    void connectionPoll();

    void delayedSwitchOff_data();
    void delayedSwitchOff();
    void delayedSwitchOffFailedWriteKeepsLed();
    void uncheckAfterRequestSwitchesOff();
    void uncheckWithoutRequestSendsNothing();
    void outputZeroWithoutDelayBox();

    void cycleTogglesAndRestores();
    void cycleIntervalNotANumber();
    void cycleRestartResetsCounters();
    void cycleAverageTruncates();
    void cycleAverageValues_data();
    void cycleAverageValues();
    void cycleCountsFailures();
    void cycleReadErrorCountsAsOn();
    void cycleIgnoresGroup();

    void pulserAvailability_data();
    void pulserAvailability();
    void pulserBusyRefused();
    void pulserValuesCut();
    void pulserBusyCheckFails();
    void pulserRefusedAfterSaving();
    void pulserStop();

    void settingsRestored();
    void settingsDefaults();
    void languageChange();

private:
    std::unique_ptr<KELDAWidget> makePage(int comno = 0);
    std::unique_ptr<ScopedDialogs> dialogs;
};

void TestKELDAWidget::initTestCase()
{
    // Test mode points QStandardPaths at test locations instead of the user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void TestKELDAWidget::init()
{
    FakeBoard::reset();
    // Status 0, firmware 11, card type 7: a 32-in, 32-out card whose pulse generator is enabled in
    // every build, as pulserAvailability shows.
    FakeBoard::setBoardInfo(0, 11, 7);
    // Each test starts without stored settings, so the form defaults show unless a test saves
    // some.
    QFile::remove(KeldaSettings::filePath());
    // Collects the message boxes the page raises; tests read them through boxes().
    dialogs = std::make_unique<ScopedDialogs>();
}

void TestKELDAWidget::cleanup()
{
    dialogs.reset();
}

std::unique_ptr<KELDAWidget> TestKELDAWidget::makePage(int comno)
{
    // With no parent, the unique_ptr owns the page; resetting it runs the destructor calls that
    // destructorRemovesCallbackThenCloses checks.
    auto page = std::make_unique<KELDAWidget>(comno, nullptr);
    return page;
}

void TestKELDAWidget::formTexts()
{
    auto page = makePage();
    QCOMPARE(page->objectName(), QStringLiteral("KELDAWidget"));
    QCOMPARE(page->windowTitle(), QStringLiteral("Form"));
    QCOMPARE(page->findChild<QLabel *>("labelCardType")->text(), QString::fromUtf8("CardType\xef\xbc\x9a"));
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxInput")->geometry(), QRect(10, 100, 571, 161));
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxOutput")->geometry(), QRect(10, 270, 571, 151));
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxPulser")->geometry(), QRect(590, 0, 231, 281));
    QCOMPARE(page->findChild<QGroupBox *>("groupBox")->title(), QStringLiteral("Loop Output"));
    QCOMPARE(page->findChild<QPushButton *>("pushButtonCycleOutput")->geometry(), QRect(80, 50, 75, 24));
    QCOMPARE(page->findChild<QPushButton *>("pushButtonCycleOutput")->text(), QStringLiteral("Start"));
    // OnOff is 0 while the cycle is stopped and 1 while it runs.
    QCOMPARE(page->findChild<QPushButton *>("pushButtonCycleOutput")->property("OnOff").toInt(), 0);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("200"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditAvgUseTime")->text(), QStringLiteral("NA"));
    QVERIFY(page->findChild<QLineEdit *>("lineEditAvgUseTime")->isReadOnly());
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFailCount")->styleSheet(),
             QStringLiteral("background-color: rgba(255, 85, 0, 200);"));
    QCOMPARE(page->findChild<QPushButton *>("pushButtonPulserStop")->styleSheet(),
             QStringLiteral("background-color: rgb(255, 113, 108)"));
    QCOMPARE(page->findChild<QLabel *>("label")->styleSheet(), QString::fromLatin1(LedButton::offStyle));
    QCOMPARE(page->findChild<QLabel *>("label_4")->styleSheet(), QString::fromLatin1(LedButton::onStyle));
    QCOMPARE(page->findChild<QLabel *>("labelIsConnectedTxt")->text(), QStringLiteral("Disconnected"));
    QCOMPARE(page->findChild<QLabel *>("labelIsConnected")->styleSheet(), QString::fromLatin1(LedButton::offStyle));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserCount")->text(), QStringLiteral("10"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserPreTime")->text(), QStringLiteral("100"));

    auto *jd = page->findChild<QComboBox *>("comboBoxJD");
    auto *bs = page->findChild<QComboBox *>("comboBoxBS");
    // The delay unit combo has 3 entries and the multiple combo 9; both start at index 0 and stay
    // hidden until the delay box is checked.
    QCOMPARE(jd->count(), 3);
    QCOMPARE(jd->itemText(1), QStringLiteral("0.5s"));
    QCOMPARE(bs->count(), 9);
    QCOMPARE(bs->itemText(8), QStringLiteral("x9"));
    QCOMPARE(jd->currentIndex(), 0);
    QCOMPARE(bs->currentIndex(), 0);
    QVERIFY(!jd->isVisibleTo(page.get()));
    QVERIFY(!page->findChild<QLabel *>("labelBS")->isVisibleTo(page.get()));
}

void TestKELDAWidget::constructionCalls()
{
    // Frame number 42 and connected status 1 are scripted before construction, so the page shows
    // them without any event loop.
    FakeBoard::setFrameNo(0, 42);
    FakeBoard::setResult("iolb_board_isconnected", 1);
    auto page = makePage(3);
    // Construction order: register the callback, read board info, read the group 0 input and
    // output words, read the frame number, then check the connection twice.
    const QList<QByteArray> expected = {"iolb_board_setcallback", "iolb_board_getboardinfo", "iolb_read_inport",
                                        "iolb_read_outport", "iolb_board_getcurframeno", "iolb_board_isconnected",
                                        "iolb_board_isconnected"};
    QCOMPARE(FakeBoard::callNames(), expected);
    // The arguments 1, 1 mean both the callback and its user pointer were non-null; the next line
    // checks that the user pointer is the page itself.
    QCOMPARE(FakeBoard::calls("iolb_board_setcallback").at(0).args, args({3, 1, 1}));
    QCOMPARE(FakeBoard::callbackUser(3), static_cast<void *>(page.get()));
    QCOMPARE(FakeBoard::calls("iolb_read_inport").at(0).args, args({3, 0}));
    QCOMPARE(page->comno(), 3);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFrameNo")->text(), QStringLiteral("42"));
    QCOMPARE(page->findChild<QLabel *>("labelIsConnectedTxt")->text(), QStringLiteral("Connected"));
    QCOMPARE(page->findChild<QLabel *>("labelIsConnected")->styleSheet(), QString::fromLatin1(LedButton::onStyle));
}

void TestKELDAWidget::cardTypes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<int>("inputs");
    QTest::addColumn<int>("outputs");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<int>("shownInputs");
    QTest::addColumn<int>("shownOutputs");
    const QStringList one = {QStringLiteral("0")};
    // Card type 255 has 160 lines, so the group combo lists 5 groups of 32 and each grid shows all
    // 32 LEDs.
    QTest::newRow("255") << 255 << "I/O_MAXADC" << 160 << 160 << QStringList({"0", "1", "2", "3", "4"}) << 32 << 32;
    QTest::newRow("6") << 6 << "31In28Out" << 31 << 28 << one << 31 << 28;
    QTest::newRow("2") << 2 << "5In4Out" << 5 << 4 << one << 5 << 4;
    // Codes 248 and 254 give the same layouts as 2 and 7.
    QTest::newRow("248") << 248 << "5In4Out" << 5 << 4 << one << 5 << 4;
    QTest::newRow("7") << 7 << "32In32Out" << 32 << 32 << one << 32 << 32;
    QTest::newRow("254") << 254 << "32In32Out" << 32 << 32 << one << 32 << 32;
    QTest::newRow("1") << 1 << "4In4Out" << 4 << 4 << one << 4 << 4;
    QTest::newRow("3") << 3 << "5In5Out" << 5 << 5 << one << 5 << 5;
    QTest::newRow("4") << 4 << "5In6Out" << 5 << 6 << one << 5 << 6;
    QTest::newRow("5") << 5 << "8In8Out" << 8 << 8 << one << 8 << 8;
    QTest::newRow("8") << 8 << "16In16Out" << 16 << 16 << one << 16 << 16;
    QTest::newRow("164") << 164 << "ADC4In6Out" << 4 << 6 << one << 4 << 6;
    QTest::newRow("241") << 241 << "32In28Out" << 32 << 28 << one << 32 << 28;
    // Unknown codes show Unknown with 32 inputs and 32 outputs.
    QTest::newRow("unknown 9") << 9 << "Unknown" << 32 << 32 << one << 32 << 32;
    QTest::newRow("unknown 0") << 0 << "Unknown" << 32 << 32 << one << 32 << 32;
}

void TestKELDAWidget::cardTypes()
{
    QFETCH(int, code);
    QFETCH(QString, typeText);
    QFETCH(int, inputs);
    QFETCH(int, outputs);
    QFETCH(QStringList, groups);
    QFETCH(int, shownInputs);
    QFETCH(int, shownOutputs);
    FakeBoard::setBoardInfo(0, 12, static_cast<unsigned char>(code));
    auto page = makePage();
    QCOMPARE(page->cardType(), code);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditCardType")->text(), typeText);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFirmwareVer")->text(), QStringLiteral("12"));
    QCOMPARE(page->inputCount(), inputs);
    QCOMPARE(page->outputCount(), outputs);
    auto *combo = page->findChild<QComboBox *>("comboBoxGroupNo");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    QCOMPARE(items, groups);
    QCOMPARE(combo->currentIndex(), 0);
    // The group combo and its label are enabled only with more than 32 inputs, which here means
    // type 255 only.
    QCOMPARE(combo->isEnabled(), inputs > 32);
    QCOMPARE(page->findChild<QLabel *>("labelGroupNo")->isEnabled(), inputs > 32);
    const QList<LedWidget *> in = leds(*page, "gridLayoutWidget");
    const QList<LedWidget *> out = leds(*page, "gridLayoutWidget_2");
    // Each grid always holds 32 LEDs; lines beyond the card's count are hidden, not removed.
    QCOMPARE(in.size(), 32);
    QCOMPARE(out.size(), 32);
    QCOMPARE(shownCount(in, *page), shownInputs);
    QCOMPARE(shownCount(out, *page), shownOutputs);
    if (shownInputs < 32)
        QVERIFY(!in.last()->isVisibleTo(page.get()));
    if (shownOutputs < 32)
        QVERIFY(!out.at(shownOutputs)->isVisibleTo(page.get()));
    // Grid positions: id = row * 8 + column.
    auto *grid = qobject_cast<QGridLayout *>(page->findChild<QWidget *>("gridLayoutWidget_2")->layout());
    QVERIFY(grid);
    // Id 21 sits at row 2, column 5, since 2 * 8 + 5 = 21.
    QCOMPARE(grid->itemAtPosition(2, 5)->widget(), out.at(21));
    QCOMPARE(grid->spacing(), 3);
}

void TestKELDAWidget::boardInfoFails()
{
    // A failing status of 4 leaves the page with type code 0, Unknown texts and a 32 by 32 layout.
    FakeBoard::setBoardInfo(4, 0, 0);
    auto page = makePage();
    QCOMPARE(page->cardType(), 0);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditCardType")->text(), QStringLiteral("Unknown"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFirmwareVer")->text(), QStringLiteral("Unknown"));
    QCOMPARE(page->inputCount(), 32);
    QCOMPARE(page->outputCount(), 32);
    // With the firmware unknown, the pulser is usable only in the PCIE build, and the note shows
    // otherwise.
    QCOMPARE(page->findChild<QPushButton *>("pushButtonPulserStart")->isEnabled(), pcieBuild);
    QCOMPARE(page->findChild<QLabel *>("label_Pusler_Note")->isVisibleTo(page.get()), !pcieBuild);
}

void TestKELDAWidget::groupSelectionReadsGroup()
{
    // Type 255 gives several groups; only group 2 gets scripted words, so the group change shows
    // in the LEDs.
    FakeBoard::setBoardInfo(0, 11, 255);
    FakeBoard::setInputWord(0, 2, 0x80000001u);
    FakeBoard::setOutputWord(0, 2, 0x2u);
    auto page = makePage();
    auto *combo = page->findChild<QComboBox *>("comboBoxGroupNo");
    // Construction read group 0 only.
    QCOMPARE(FakeBoard::callCount("iolb_read_inport"), 1);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    // Clearing after construction leaves only the reads caused by the group change.
    FakeBoard::clearCalls();
    combo->setCurrentIndex(2);
    QCOMPARE(FakeBoard::calls("iolb_read_inport").size(), 1);
    QCOMPARE(FakeBoard::calls("iolb_read_inport").at(0).args, args({0, 2}));
    QCOMPARE(FakeBoard::calls("iolb_read_outport").at(0).args, args({0, 2}));
    const QList<LedWidget *> in = leds(*page, "gridLayoutWidget");
    const QList<LedWidget *> out = leds(*page, "gridLayoutWidget_2");
    QVERIFY(in.at(0)->state());
    QVERIFY(!in.at(1)->state());
    QVERIFY(in.at(31)->state());
    QVERIFY(out.at(1)->state());
    QVERIFY(!out.at(0)->state());
}

void TestKELDAWidget::clickWritesLineOfGroup()
{
    FakeBoard::setBoardInfo(0, 11, 255);
    auto page = makePage(1);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    page->findChild<QComboBox *>("comboBoxGroupNo")->setCurrentIndex(2);
    FakeBoard::clearCalls();
    LedWidget *led5 = leds(*page, "gridLayoutWidget_2").at(5);
    QTest::mouseClick(led5, Qt::LeftButton);
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_write_outbit"}));
    // Group 2, LED 5 gives bit number 2 * 32 + 5 = 69 on card 1. A left click writes 1, a right
    // click writes 0.
    QCOMPARE(FakeBoard::calls("iolb_write_outbit").at(0).args, args({1, 69, 1}));
    QTest::mouseClick(led5, Qt::RightButton);
    QCOMPARE(FakeBoard::calls("iolb_write_outbit").at(1).args, args({1, 69, 0}));
}

void TestKELDAWidget::readPortsShowsWords()
{
    // Type 6 has 31 inputs and 28 outputs.
    FakeBoard::setBoardInfo(0, 11, 6);
    FakeBoard::setInputWord(0, 0, 0xC0000005u);
    FakeBoard::setOutputWord(0, 0, 0xF0000002u);
    auto page = makePage();
    const QList<LedWidget *> in = leds(*page, "gridLayoutWidget");
    const QList<LedWidget *> out = leds(*page, "gridLayoutWidget_2");
    QVERIFY(in.at(0)->state());
    QVERIFY(!in.at(1)->state());
    QVERIFY(in.at(2)->state());
    QVERIFY(in.at(30)->state());
    // Lines beyond the card's count are not shown.
    QVERIFY(!in.at(31)->state());
    QVERIFY(out.at(1)->state());
    QVERIFY(!out.at(28)->state());
    QVERIFY(!out.at(31)->state());
}

void TestKELDAWidget::destructorRemovesCallbackThenCloses()
{
    auto page = makePage(5);
    QVERIFY(FakeBoard::callback(5));
    FakeBoard::clearCalls();
    page.reset();
    // The callback is removed before the card is closed, and afterwards the fake holds no callback
    // for number 5.
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_board_setcallback", "iolb_board_close"}));
    QCOMPARE(FakeBoard::calls("iolb_board_setcallback").at(0).args, args({5, 0, 0}));
    QCOMPARE(FakeBoard::calls("iolb_board_close").at(0).args, args({5}));
    QVERIFY(!FakeBoard::callback(5));
}

void TestKELDAWidget::callbacksCoalesced()
{
    auto page = makePage(2);
    auto *frame = page->findChild<QLineEdit *>("lineEditFrameNo");
    QCOMPARE(frame->text(), QStringLiteral("0"));
    QSignalSpy redraws(frame, &QLineEdit::textChanged);
    QSignalSpy forwarded(page.get(), &KELDAWidget::Signal_IOChange);
    QList<FakeBoard::Report> reports;
    // 50 reports with distinct words; the last has inputs 50, outputs ~50 and frame 250.
    for (unsigned int i = 1; i <= 50; ++i) {
        FakeBoard::Report report;
        report.group = 3; // not consulted: the words show in whatever group is selected
        report.inputstatus = i;
        report.outputstatus = ~i;
        report.framenum = 200 + i; // wraps past 255 into 8 bits
        reports.append(report);
    }
    // Runs the callbacks on another thread and returns only after all 50 have finished.
    FakeBoard::fireCallbacksOnThread(2, reports);
    // Signal_IOChange is counted 50 times right after the join, once per callback, and carries the
    // card number.
    QCOMPARE(forwarded.count(), 50);
    QCOMPARE(forwarded.last().at(0).value<ushort>(), ushort(2));
    // The 50 callbacks must produce exactly one redraw; the wait then shows that no later one
    // arrives.
    QTRY_COMPARE_WITH_TIMEOUT(redraws.count(), 1, 5000);
    QTest::qWait(100);
    QCOMPARE(redraws.count(), 1);
    // The single redraw shows the last report: frame 250, inputs 50 and outputs ~50, bit by bit.
    QCOMPARE(frame->text(), QString::number((200 + 50) & 0xFF));
    const QList<LedWidget *> in = leds(*page, "gridLayoutWidget");
    const QList<LedWidget *> out = leds(*page, "gridLayoutWidget_2");
    for (int bit = 0; bit < 32; ++bit) {
        QCOMPARE(in.at(bit)->state(), bool((50u >> bit) & 1u));
        QCOMPARE(out.at(bit)->state(), bool((~50u >> bit) & 1u));
    }
}

// Once a coalesced update has been drawn, a later callback must schedule a new redraw rather than
// be absorbed.
void TestKELDAWidget::callbackAfterRedrawRedrawsAgain()
{
    auto page = makePage();
    auto *frame = page->findChild<QLineEdit *>("lineEditFrameNo");
    FakeBoard::Report report;
    report.framenum = 7;
    report.inputstatus = 1;
    FakeBoard::fireCallbacksOnThread(0, {report});
    QTRY_COMPARE_WITH_TIMEOUT(frame->text(), QStringLiteral("7"), 5000);
    report.framenum = 8;
    report.inputstatus = 2;
    FakeBoard::fireCallbacksOnThread(0, {report});
    QTRY_COMPARE_WITH_TIMEOUT(frame->text(), QStringLiteral("8"), 5000);
    QVERIFY(leds(*page, "gridLayoutWidget").at(1)->state());
    QVERIFY(!leds(*page, "gridLayoutWidget").at(0)->state());
}

void TestKELDAWidget::queuedUpdatesDiscardedWithPage()
{
    auto page = makePage();
    FakeBoard::Report report;
    report.framenum = 9;
    // Two callbacks leave an update pending when the page is destroyed; the wait lets queued
    // events run after destruction.
    FakeBoard::fireCallbacksOnThread(0, {report, report});
    page.reset();
    QTest::qWait(50);
    // The destructor removed the registration, so firing again finds no callback.
    QVERIFY(!FakeBoard::fireCallback(0, report));
}

void TestKELDAWidget::connectionPoll()
{
    auto page = makePage();
    auto *text = page->findChild<QLabel *>("labelIsConnectedTxt");
    QCOMPARE(text->text(), QStringLiteral("Disconnected"));
    // The status changes after construction, so only a later check by the page can bring the text
    // to Connected within the timeout.
    FakeBoard::setResult("iolb_board_isconnected", 1);
    QTRY_COMPARE_WITH_TIMEOUT(text->text(), QStringLiteral("Connected"), 5000);
    QCOMPARE(page->findChild<QLabel *>("labelIsConnected")->styleSheet(), QString::fromLatin1(LedButton::onStyle));
    FakeBoard::setResult("iolb_board_isconnected", 0);
    QTRY_COMPARE_WITH_TIMEOUT(text->text(), QStringLiteral("Disconnected"), 5000);
    QCOMPARE(page->findChild<QLabel *>("labelIsConnected")->styleSheet(), QString::fromLatin1(LedButton::offStyle));
}

void TestKELDAWidget::delayedSwitchOff_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("multiple");
    QTest::addColumn<int>("secondevery");
    // The expected secondevery is 18 plus the delay unit index, and the count is the multiple
    // index plus 1, as the three rows show.
    QTest::newRow("0.1s x1") << 0 << 0 << 18;
    QTest::newRow("0.5s x3") << 1 << 2 << 19;
    QTest::newRow("1.0s x9") << 2 << 8 << 20;
}

void TestKELDAWidget::delayedSwitchOff()
{
    QFETCH(int, unit);
    QFETCH(int, multiple);
    QFETCH(int, secondevery);
    auto page = makePage(4);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    auto *box = page->findChild<QCheckBox *>("checkBoxIO0Delay");
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    QVERIFY(page->findChild<QComboBox *>("comboBoxJD")->isVisible());
    QVERIFY(page->findChild<QComboBox *>("comboBoxBS")->isVisible());
    QVERIFY(page->findChild<QLabel *>("labelJD")->isVisible());
    QVERIFY(page->findChild<QLabel *>("labelBS")->isVisible());
    page->findChild<QComboBox *>("comboBoxJD")->setCurrentIndex(unit);
    page->findChild<QComboBox *>("comboBoxBS")->setCurrentIndex(multiple);

    FakeBoard::clearCalls();
    LedWidget *led0 = leds(*page, "gridLayoutWidget_2").at(0);
    QTest::mouseClick(led0, Qt::LeftButton);
    // With the box checked, switching LED 0 on sends a delayed switch-off instead of an
    // iolb_write_outbit.
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_write_delayOff"}));
    QCOMPARE(FakeBoard::calls("iolb_write_delayOff").at(0).args, args({4, secondevery, multiple + 1}));
    QVERIFY(led0->state());

    FakeBoard::clearCalls();
    QTest::mouseClick(led0, Qt::LeftButton);
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_write_outbit"}));
    QCOMPARE(FakeBoard::calls("iolb_write_outbit").at(0).args, args({4, 0, 0}));
    QVERIFY(!led0->state());

    // Switched off through the page: unchecking sends nothing more.
    FakeBoard::clearCalls();
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    QVERIFY(FakeBoard::calls().isEmpty());
    QVERIFY(!page->findChild<QComboBox *>("comboBoxJD")->isVisible());
}

void TestKELDAWidget::delayedSwitchOffFailedWriteKeepsLed()
{
    auto page = makePage();
    page->findChild<QCheckBox *>("checkBoxIO0Delay")->click();
    LedWidget *led0 = leds(*page, "gridLayoutWidget_2").at(0);
    QTest::mouseClick(led0, Qt::LeftButton);
    // Every later iolb_write_outbit returns 22.
    FakeBoard::setResult("iolb_write_outbit", 22);
    // A failed switch-off: the LED keeps the state the click gave it...
    QTest::mouseClick(led0, Qt::LeftButton);
    QVERIFY(!led0->state());
    // ...so LED 0 is not set explicitly, and no box appears.
    QVERIFY(dialogs->boxes().isEmpty());
}

void TestKELDAWidget::uncheckAfterRequestSwitchesOff()
{
    auto page = makePage(6);
    auto *box = page->findChild<QCheckBox *>("checkBoxIO0Delay");
    box->click();
    QTest::mouseClick(leds(*page, "gridLayoutWidget_2").at(0), Qt::LeftButton);
    // The checked box turned the click into one delayed switch-off request.
    QCOMPARE(FakeBoard::callCount("iolb_write_delayOff"), 1);
    FakeBoard::clearCalls();
    box->click();
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_write_outbit"}));
    QCOMPARE(FakeBoard::calls("iolb_write_outbit").at(0).args, args({6, 0, 0}));
    // The request stays noted: checking and unchecking again switches off again.
    box->click();
    box->click();
    QCOMPARE(FakeBoard::callCount("iolb_write_outbit"), 2);
}

void TestKELDAWidget::uncheckWithoutRequestSendsNothing()
{
    auto page = makePage();
    auto *box = page->findChild<QCheckBox *>("checkBoxIO0Delay");
    FakeBoard::clearCalls();
    box->click();
    box->click();
    // No request was made, so checking and unchecking call nothing.
    QVERIFY(FakeBoard::calls().isEmpty());
}

void TestKELDAWidget::outputZeroWithoutDelayBox()
{
    auto page = makePage();
    FakeBoard::clearCalls();
    LedWidget *led0 = leds(*page, "gridLayoutWidget_2").at(0);
    QTest::mouseClick(led0, Qt::LeftButton);
    QTest::mouseClick(led0, Qt::LeftButton);
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_write_outbit", "iolb_write_outbit"}));
    QCOMPARE(FakeBoard::calls().at(0).args, args({0, 0, 1}));
    QCOMPARE(FakeBoard::calls().at(1).args, args({0, 0, 0}));
}

void TestKELDAWidget::cycleTogglesAndRestores()
{
    FakeBoard::setBoardInfo(0, 11, 1);
    const unsigned int start = 0x5; // outputs 0 and 2 on
    FakeBoard::setOutputWord(0, 0, start);
    auto page = makePage();
    // An interval of 0 lets the cycle timer fire on each pass of the event loop.
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    button->click();
    QCOMPARE(button->text(), QStringLiteral("Stop"));
    QCOMPARE(button->property("OnOff").toInt(), 1);
    // Eight writes are at least two passes over the 4 lines.
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") >= 8, 5000);
    button->click();
    QCOMPARE(button->text(), QStringLiteral("Start"));
    QCOMPARE(button->property("OnOff").toInt(), 0);
    const QList<FakeBoard::Call> writes = FakeBoard::calls("iolb_write_outbit");
    // The first pass writes each line the inverse of its start level, and the second writes the
    // start level back. With start 0x5 the first pass writes 0, 1, 0, 1.
    for (int i = 0; i < 8; ++i) {
        const int line = i % 4;
        const bool startLevel = (start >> line) & 1u;
        const bool firstPass = i < 4;
        QCOMPARE(writes.at(i).args.at(1), qlonglong(line));
        QCOMPARE(writes.at(i).args.at(2), qlonglong(firstPass ? !startLevel : startLevel));
    }
    const int total = page->findChild<QLineEdit *>("lineEditTotalCount")->text().toInt();
    // The total count equals the number of writes made.
    QCOMPARE(total, writes.size());
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFailCount")->text(), QStringLiteral("0"));
    QVERIFY(!page->findChild<QLineEdit *>("lineEditAvgUseTime")->text().isEmpty());
    // Stopped: no more ticks.
    QTest::qWait(50);
    QCOMPARE(FakeBoard::callCount("iolb_write_outbit"), total);
    // Starting the cycle saved the interval under Card0.
    QCOMPARE(KeldaSettings::value("Card0", "cycleoutput_nSpanTime").toInt(), 0);
}

void TestKELDAWidget::cycleIntervalNotANumber()
{
    auto page = makePage(7);
    // A non-numeric interval is saved as 0 and run as a repeating zero-interval timer, while the
    // field keeps its text.
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("abc"));
    page->findChild<QPushButton *>("pushButtonCycleOutput")->click();
    QCOMPARE(KeldaSettings::value("Card7", "cycleoutput_nSpanTime").toString(), QStringLiteral("0"));
    const QList<QTimer *> timers = page->findChildren<QTimer *>();
    const bool zeroIntervalRunning = std::any_of(timers.begin(), timers.end(), [](QTimer *timer) {
        return timer->isActive() && timer->interval() == 0 && !timer->isSingleShot();
    });
    QVERIFY(zeroIntervalRunning);
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") > 0, 5000);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("abc"));
}

void TestKELDAWidget::cycleRestartResetsCounters()
{
    auto page = makePage();
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    auto *total = page->findChild<QLineEdit *>("lineEditTotalCount");
    auto *failed = page->findChild<QLineEdit *>("lineEditFailCount");
    auto *average = page->findChild<QLineEdit *>("lineEditAvgUseTime");
    // All writes fail with status 23, so the fail count rises with the total.
    FakeBoard::setResult("iolb_write_outbit", 23);
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(total->text().toInt() >= 3, 5000);
    button->click();
    const QString stoppedTotal = total->text();
    QVERIFY(failed->text().toInt() >= 3);
    QTest::qWait(20);
    // After a stop, the total stays put.
    QCOMPARE(total->text(), stoppedTotal);

    FakeBoard::clearCalls();
    // A 100000 ms interval keeps any tick from arriving during the checks that follow.
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("100000"));
    button->click();
    // A restart zeroes the total and fail counts and empties the average until the first tick.
    QCOMPARE(total->text(), QStringLiteral("0"));
    QCOMPARE(failed->text(), QStringLiteral("0"));
    QCOMPARE(average->text(), QString());
    QTest::qWait(50);
    QCOMPARE(average->text(), QString());
    QCOMPARE(FakeBoard::callCount("iolb_write_outbit"), 0);
    // The run restarts at line 0.
    button->click();
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") >= 1, 5000);
    QCOMPARE(FakeBoard::calls("iolb_write_outbit").at(0).args.at(1), qlonglong(0));
    QCOMPARE(KeldaSettings::value("Card0", "cycleoutput_nSpanTime").toInt(), 0);
}

void TestKELDAWidget::cycleAverageTruncates()
{
    auto page = makePage();
    // A 15 ms interval with at least 5 ticks; the outer timer spans the whole run, so it bounds
    // the time the page measures.
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("15"));
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    QElapsedTimer outer;
    outer.start();
    button->click();
    auto *total = page->findChild<QLineEdit *>("lineEditTotalCount");
    QTRY_VERIFY_WITH_TIMEOUT(total->text().toInt() >= 5, 10000);
    button->click();
    const qint64 outerElapsed = outer.elapsed();
    const int ticks = total->text().toInt();
    const int average = page->findChild<QLineEdit *>("lineEditAvgUseTime")->text().toInt();
    // Whole milliseconds, elapsed / ticks rounded down: never above the outer bound.
    QVERIFY2(qint64(average) * ticks <= outerElapsed, qPrintable(QStringLiteral("%1 x %2 > %3").arg(average).arg(ticks).arg(outerElapsed)));
    // The average may fall at most one millisecond below the interval.
    QVERIFY(average >= 15 - 1);
    QVERIFY(!page->findChild<QLineEdit *>("lineEditAvgUseTime")->text().contains(QLatin1Char('.')));
}

void TestKELDAWidget::cycleAverageValues_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<int>("toggles");
    QTest::addColumn<qint64>("average");
    // Integer division: 2005 / 10 and 2009 / 10 give 200, 1999 / 10 gives 199 and 5 / 10 gives 0.
    QTest::newRow("10 in 2005 ms") << qint64(2005) << 10 << qint64(200);
    QTest::newRow("10 in 2009 ms") << qint64(2009) << 10 << qint64(200);
    QTest::newRow("10 in 1999 ms") << qint64(1999) << 10 << qint64(199);
    QTest::newRow("faster than 1 ms") << qint64(5) << 10 << qint64(0);
    QTest::newRow("one") << qint64(37) << 1 << qint64(37);
    // 30 days is 2592000000 ms, beyond int range, and dividing by 1000000 toggles gives 2592.
    QTest::newRow("long run") << qint64(30LL * 24 * 3600 * 1000) << 1000000 << qint64(2592);
}

void TestKELDAWidget::cycleAverageValues()
{
    QFETCH(qint64, elapsed);
    QFETCH(int, toggles);
    QFETCH(qint64, average);
    QCOMPARE(KELDAWidget::cycleAverage(elapsed, toggles), average);
}

void TestKELDAWidget::cycleCountsFailures()
{
    FakeBoard::setBoardInfo(0, 11, 1);
    auto page = makePage();
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    // Statuses 0, 5, 0, 5, 21, then 0 from the default: 3 failures in the first 5 writes.
    FakeBoard::queueResults("iolb_write_outbit", {0, 5, 0, 5, 21});
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") >= 9, 5000);
    button->click();
    QCOMPARE(page->findChild<QLineEdit *>("lineEditFailCount")->text(), QStringLiteral("3"));
    QVERIFY(page->findChild<QLineEdit *>("lineEditTotalCount")->text().toInt() >= 9);
    // Failed writes during cycling are counted but raise no message box.
    QVERIFY(dialogs->boxes().isEmpty());
}

void TestKELDAWidget::cycleReadErrorCountsAsOn()
{
    FakeBoard::setBoardInfo(0, 11, 1);
    // Every iolb_read_outbit answers 15, a non-zero value counted as on, so each write switches
    // off.
    FakeBoard::setReadOutbitResult(15);
    auto page = makePage();
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") >= 4, 5000);
    button->click();
    for (const FakeBoard::Call &call : FakeBoard::calls("iolb_write_outbit"))
        QCOMPARE(call.args.at(2), qlonglong(0));
}

void TestKELDAWidget::cycleIgnoresGroup()
{
    // Type 255 gives 160 outputs; group 3 is selected to show that the cycle ignores the group.
    FakeBoard::setBoardInfo(0, 11, 255);
    auto page = makePage();
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    page->findChild<QComboBox *>("comboBoxGroupNo")->setCurrentIndex(3);
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("0"));
    auto *button = page->findChild<QPushButton *>("pushButtonCycleOutput");
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(FakeBoard::callCount("iolb_write_outbit") >= 162, 10000);
    button->click();
    const QList<FakeBoard::Call> writes = FakeBoard::calls("iolb_write_outbit");
    for (int i = 0; i < 162; ++i)
        QCOMPARE(writes.at(i).args.at(1), qlonglong(i % 160));
}

void TestKELDAWidget::pulserAvailability_data()
{
    QTest::addColumn<int>("firmware");
    QTest::addColumn<bool>("available");
    // Firmware below 11 enables the pulser only in the PCIE build; 11 and above enable it
    // everywhere.
    QTest::newRow("10") << 10 << pcieBuild;
    QTest::newRow("11") << 11 << true;
    QTest::newRow("0") << 0 << pcieBuild;
    QTest::newRow("200") << 200 << true;
}

void TestKELDAWidget::pulserAvailability()
{
    QFETCH(int, firmware);
    QFETCH(bool, available);
    FakeBoard::setBoardInfo(0, static_cast<unsigned char>(firmware), 7);
    auto page = makePage();
    QCOMPARE(page->findChild<QLabel *>("label_Pusler_Note")->isVisibleTo(page.get()), !available);
    // Each pulser control is enabled exactly when the pulser is available, and the note label
    // shows when it is not.
    for (const char *name : {"pushButtonPulserStart", "pushButtonPulserStop", "lineEditPulserComno", "checkBoxPulserPN",
                             "lineEditPulserCount", "lineEditPulserPosTime", "lineEditPulserNegTime",
                             "lineEditPulserPreTime"}) {
        auto *widget = page->findChild<QWidget *>(QLatin1String(name));
        QVERIFY2(widget, name);
        QVERIFY2(widget->isEnabled() == available, name);
    }
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxPulser")->title(),
             pcieBuild ? QStringLiteral("Pulse Generator (up to 32 units)") : QStringLiteral("Pulse Generator (up to 8)"));
}

void TestKELDAWidget::pulserBusyRefused()
{
    // Busy flag 1 with status 0.
    FakeBoard::setPulserBusy(0, 1);
    auto page = makePage(2);
    page->findChild<QLineEdit *>("lineEditPulserComno")->setText(QStringLiteral("-1"));
    FakeBoard::clearCalls();
    page->findChild<QPushButton *>("pushButtonPulserStart")->click();
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_board_pulser_isbusy"}));
    // Port -1 reaches the library as 65535, its unsigned short value; the final 1 means the busy
    // pointer was non-null.
    QCOMPARE(FakeBoard::calls().at(0).args, args({2, 65535, 1}));
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Error"));
    // The port in the message is the text as typed.
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("The pulse generator on the output port [-1] of the current card is busy. "
                                                         "Please wait for it to finish before proceeding!"));
    // The start is refused before anything is saved, so no settings file exists.
    QVERIFY(!QFile::exists(KeldaSettings::filePath()));
}

void TestKELDAWidget::pulserValuesCut()
{
    auto page = makePage(2);
    page->findChild<QLineEdit *>("lineEditPulserComno")->setText(QStringLiteral("5"));
    page->findChild<QLineEdit *>("lineEditPulserCount")->setText(QStringLiteral("70000"));
    page->findChild<QLineEdit *>("lineEditPulserPosTime")->setText(QStringLiteral("300"));
    page->findChild<QLineEdit *>("lineEditPulserNegTime")->setText(QString());
    page->findChild<QLineEdit *>("lineEditPulserPreTime")->setText(QStringLiteral("x"));
    page->findChild<QCheckBox *>("checkBoxPulserPN")->setChecked(true);
    FakeBoard::clearCalls();
    page->findChild<QPushButton *>("pushButtonPulserStart")->click();
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_board_pulser_isbusy", "iolb_board_pulser_pulse"}));
    // 70000 is cut to 70000 - 65536 = 4464; the empty and non-numeric times become 0; the checked
    // polarity box sends 1.
    QCOMPARE(FakeBoard::calls("iolb_board_pulser_pulse").at(0).args, args({2, 5, 1, 4464, 300, 0, 0}));
    QVERIFY(dialogs->boxes().isEmpty());

    QSettings file(KeldaSettings::filePath(), QSettings::IniFormat);
    // Starting the pulser saved seven keys, all under Card2.
    QCOMPARE(file.childGroups(), QStringList({QStringLiteral("Card2")}));
    file.beginGroup(QStringLiteral("Card2"));
    QStringList keys = file.childKeys();
    keys.sort();
    QCOMPARE(keys, QStringList({"pulser_bPositive", "pulser_dwCount", "pulser_dwTimeFirst", "pulser_dwTimeNegative",
                                "pulser_dwTimePositive", "pulser_nBit", "pulser_nBoardNo"}));
    QCOMPARE(file.value("pulser_nBit").toInt(), 5);
    QCOMPARE(file.value("pulser_bPositive").toString(), QStringLiteral("true"));
    QCOMPARE(file.value("pulser_nBoardNo").toString(), QStringLiteral("true"));
    QCOMPARE(file.value("pulser_dwCount").toInt(), 4464);
    QCOMPARE(file.value("pulser_dwTimePositive").toInt(), 300);
    QCOMPARE(file.value("pulser_dwTimeNegative").toInt(), 0);
    QCOMPARE(file.value("pulser_dwTimeFirst").toInt(), 0);
}

void TestKELDAWidget::pulserBusyCheckFails()
{
    FakeBoard::setPulserBusy(15, 0);
    auto page = makePage();
    FakeBoard::clearCalls();
    page->findChild<QPushButton *>("pushButtonPulserStart")->click();
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_board_pulser_isbusy"}));
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Operation failed"));
    QCOMPARE(dialogs->boxes().at(0).text, boardErrorText(15));
    // A failed busy check shows the library's error text and saves nothing.
    QVERIFY(!QFile::exists(KeldaSettings::filePath()));
}

void TestKELDAWidget::pulserRefusedAfterSaving()
{
    FakeBoard::setResult("iolb_board_pulser_pulse", 17);
    auto page = makePage(1);
    page->findChild<QCheckBox *>("checkBoxPulserPN")->setChecked(false);
    page->findChild<QPushButton *>("pushButtonPulserStart")->click();
    QCOMPARE(FakeBoard::callCount("iolb_board_pulser_pulse"), 1);
    // Form defaults: port 0, count 10, times 500, 500 and 100, with polarity 0 from the unchecked
    // box.
    QCOMPARE(FakeBoard::calls("iolb_board_pulser_pulse").at(0).args, args({1, 0, 0, 10, 500, 500, 100}));
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).kind, Dialogs::Kind::Critical);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Operation failed"));
    QCOMPARE(dialogs->boxes().at(0).text,
             QStringLiteral("Error Code(17):The number of pulse generators exceeds the maximum limit (8 units)."));
    // The settings were saved before the pulse call failed.
    QCOMPARE(KeldaSettings::value("Card1", "pulser_dwCount").toInt(), 10);
    QCOMPARE(KeldaSettings::value("Card1", "pulser_bPositive").toString(), QStringLiteral("false"));
}

void TestKELDAWidget::pulserStop()
{
    FakeBoard::setResult("iolb_board_pulser_terminate", 14);
    auto page = makePage(3);
    page->findChild<QLineEdit *>("lineEditPulserComno")->setText(QStringLiteral("6"));
    FakeBoard::clearCalls();
    page->findChild<QPushButton *>("pushButtonPulserStop")->click();
    QCOMPARE(FakeBoard::callNames(), QList<QByteArray>({"iolb_board_pulser_terminate"}));
    // Port 6 on card 3; the failed terminate, status 14, raises no box and saves nothing.
    QCOMPARE(FakeBoard::calls().at(0).args, args({3, 6}));
    QVERIFY(dialogs->boxes().isEmpty());
    QVERIFY(!QFile::exists(KeldaSettings::filePath()));
}

void TestKELDAWidget::settingsRestored()
{
    {
        // This first page is destroyed at the end of the block, before the second is built for the
        // same card.
        auto page = makePage(2);
        page->findChild<QLineEdit *>("lineEditPulserComno")->setText(QStringLiteral("-1"));
        page->findChild<QLineEdit *>("lineEditPulserCount")->setText(QStringLiteral("70000"));
        page->findChild<QLineEdit *>("lineEditPulserPosTime")->setText(QStringLiteral("11"));
        page->findChild<QLineEdit *>("lineEditPulserNegTime")->setText(QStringLiteral("22"));
        page->findChild<QLineEdit *>("lineEditPulserPreTime")->setText(QStringLiteral("33"));
        page->findChild<QCheckBox *>("checkBoxPulserPN")->setChecked(true);
        // Starting the pulser saves its fields; starting and stopping the cycle saves the
        // interval.
        page->findChild<QPushButton *>("pushButtonPulserStart")->click();
        page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("750"));
        auto *cycle = page->findChild<QPushButton *>("pushButtonCycleOutput");
        cycle->click();
        cycle->click();
    }
    auto page = makePage(2);
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserComno")->text(), QStringLiteral("-1"));
    // The stored count is the cut value 4464, not the text typed.
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserCount")->text(), QStringLiteral("4464"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserPosTime")->text(), QStringLiteral("11"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserNegTime")->text(), QStringLiteral("22"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserPreTime")->text(), QStringLiteral("33"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("750"));
    QVERIFY(page->findChild<QCheckBox *>("checkBoxPulserPN")->isChecked());

    // Another card number keeps the form defaults.
    auto other = makePage(3);
    QCOMPARE(other->findChild<QLineEdit *>("lineEditPulserCount")->text(), QStringLiteral("10"));
    QCOMPARE(other->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("200"));
    QVERIFY(!other->findChild<QCheckBox *>("checkBoxPulserPN")->isChecked());
}

void TestKELDAWidget::settingsDefaults()
{
    // Only some keys stored: the others keep the form defaults; polarity absent reads unchecked.
    KeldaSettings::setValue("Card0", "pulser_dwTimeFirst", 7);
    auto page = makePage(0);
    // Only the stored first time is restored; every other field keeps its form default.
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserPreTime")->text(), QStringLiteral("7"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserComno")->text(), QStringLiteral("0"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserCount")->text(), QStringLiteral("10"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserPosTime")->text(), QStringLiteral("500"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserNegTime")->text(), QStringLiteral("500"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("200"));
    QVERIFY(!page->findChild<QCheckBox *>("checkBoxPulserPN")->isChecked());
    KeldaSettings::setValue("Card1", "pulser_bPositive", true);
    // A stored true polarity checks the box on card 1.
    QVERIFY(makePage(1)->findChild<QCheckBox *>("checkBoxPulserPN")->isChecked());
}

void TestKELDAWidget::languageChange()
{
    FakeBoard::setResult("iolb_board_isconnected", 1);
    // Board info fails, so the card type shows Unknown both before and after retranslation.
    FakeBoard::setBoardInfo(3, 0, 0);
    auto page = makePage();
    // The long interval keeps the started cycle from ticking during the test, while the button
    // stays in its running state.
    page->findChild<QLineEdit *>("lineEditSpanTime")->setText(QStringLiteral("100000"));
    page->findChild<QLineEdit *>("lineEditPulserCount")->setText(QStringLiteral("77"));
    auto *cycle = page->findChild<QPushButton *>("pushButtonCycleOutput");
    cycle->click();
    page->findChild<QLineEdit *>("lineEditTotalCount")->setText(QStringLiteral("12"));
    page->findChild<QComboBox *>("comboBoxJD")->setCurrentIndex(2);

    QTranslator translator;
    QVERIFY2(translator.load(QStringLiteral(KELDA_TEST_CATALOGUE)), KELDA_TEST_CATALOGUE);
    // Installing a translator sends a LanguageChange event; processEvents delivers it before the
    // checks.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QCoreApplication::processEvents();
    // The button text follows the running state: Stop in Chinese, with OnOff still 1.
    QCOMPARE(cycle->text(), QStringLiteral("停止"));
    QCOMPARE(cycle->property("OnOff").toInt(), 1);
    QCOMPARE(page->findChild<QLabel *>("labelIsConnectedTxt")->text(), QStringLiteral("通讯已连接"));
    QCOMPARE(page->findChild<QGroupBox *>("groupBox")->title(), QStringLiteral("循环输出"));
    QCOMPARE(page->findChild<QLabel *>("labelCardType")->text(), QStringLiteral("卡类型："));
    QCOMPARE(page->findChild<QLabel *>("label_10")->text(), QStringLiteral("端口号(>=0):"));
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxPulser")->title(),
             pcieBuild ? QStringLiteral("脉冲发生器（最多32个）") : QStringLiteral("脉冲发生器（最多8个）"));
    // User-entered texts, counters and combo indices survive retranslation.
    QCOMPARE(page->findChild<QLineEdit *>("lineEditSpanTime")->text(), QStringLiteral("100000"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditPulserCount")->text(), QStringLiteral("77"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditTotalCount")->text(), QStringLiteral("12"));
    QCOMPARE(page->findChild<QLineEdit *>("lineEditCardType")->text(), QStringLiteral("Unknown"));
    QCOMPARE(page->findChild<QComboBox *>("comboBoxJD")->currentIndex(), 2);
    QCOMPARE(page->findChild<QComboBox *>("comboBoxGroupNo")->currentText(), QStringLiteral("0"));

    QCoreApplication::removeTranslator(&translator);
    QCoreApplication::processEvents();
    // Back in English with the cycle still running, a click then stops it.
    QCOMPARE(cycle->text(), QStringLiteral("Stop"));
    cycle->click();
    QCOMPARE(cycle->text(), QStringLiteral("Start"));
    QCOMPARE(page->findChild<QGroupBox *>("groupBoxPulser")->title(),
             pcieBuild ? QStringLiteral("Pulse Generator (up to 32 units)") : QStringLiteral("Pulse Generator (up to 8)"));
}

QTEST_MAIN(TestKELDAWidget)
#include "tst_keldawidget.moc"
