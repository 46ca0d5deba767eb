// The PCIe build's window: a card is named by the number the user picks, the
// list offers 0 to 15 at once, and the search probes the numbers.
#include "boardpanel/app/simpleprogressdialog.h"
#include "boardpanel/panel/keldawidget.h"
#include "tests/boardpanel/app/mainwindowtest.h"
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>

// Fills in the PCIe build's answers for the shared window cases; the address combo is found by the
// name comboBoxBoardNo.
class TestMainWindowPcie : public MainWindowTest
{
    Q_OBJECT

public:
    TestMainWindowPcie()
        : MainWindowTest("comboBoxBoardNo") {}

protected:
    // Every card opens under the same address text; only the number tells them apart.
    QByteArray libraryAddress(const Card &) const override { return QByteArrayLiteral("PCIE"); }
    // The combo text as a number; text that is not a number, such as x, gives 0.
    int comnoOf(MainWindow &, const Card &card) override { return card.text.toInt(); }
    // Index 4 gives card 4, with no port.
    Card sampleCard(int index) const override { return {QString::number(index), {}}; }
    // One row: nothing chosen in the combo gives the card-number message.
    void addEmptyFieldRows() override
    {
        QTest::newRow("no card") << QString() << QString()
                                 << QStringLiteral("Card number not selected. Please select a card number first.");
    }
    Box nothingFoundBox() const override { return {Dialogs::Kind::Information, QStringLiteral("Information"), {}}; }
    // The list of 0 to 15 is filled at once, without a thread or a progress dialog.
    bool refreshesInBackground() const override { return false; }
    bool remembersAddress() const override { return false; }
    QString tabIconFile() const override { return QStringLiteral(":/image/PCIe.png"); }

private slots:
    void addressWidgetsMatchBuild();
    void openAddsTabsWithNumbers();
    void closeAndTabClose();
    void refreshFillsCombo();
    void pcieNumbersAndSearch();
    void pcieSearchKeepsOpenCards_data();
    void pcieSearchKeepsOpenCards();
};

void TestMainWindowPcie::addressWidgetsMatchBuild()
{
    auto window = makeWindow();
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("PCIE Port"));
    QCOMPARE(addressCombo(*window)->minimumWidth(), 90);
    // This build has no port field.
    QVERIFY(!window->findChild<QLineEdit *>(QStringLiteral("lineEditPort")));
}

void TestMainWindowPcie::openAddsTabsWithNumbers()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *stack = window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));

    QCOMPARE(stack->currentIndex(), 0);
    // A number, then text that is no number: both open, the second as card 0.
    setAddress(*window, {QStringLiteral("3"), {}});
    open->click();
    setAddress(*window, {QStringLiteral("x"), {}});
    open->click();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("3"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("x"));
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 2);
    QCOMPARE(opens.at(0).address, QByteArray("PCIE"));
    QCOMPARE(opens.at(0).args.value(0), 3);
    QCOMPARE(opens.at(1).address, QByteArray("PCIE"));
    // The x became 0 through comnoOf's toInt.
    QCOMPARE(opens.at(1).args.value(0), 0);
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(1))->comno(), 0);
    QVERIFY(!tabs->tabIcon(0).isNull());
    // Appended tabs do not take the focus from the first one.
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(dialogs->boxes().isEmpty());
}

void TestMainWindowPcie::closeAndTabClose()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    setAddress(*window, {QStringLiteral("2"), {}});
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    // Open reaches the fake library for card 2, and Close releases it and removes the tab.
    QVERIFY(FakeBoard::isOpen(2));
    window->findChild<QPushButton *>(QStringLiteral("pushButtonClose"))->click();
    QCOMPARE(tabs->count(), 0);
    QVERIFY(!FakeBoard::isOpen(2));
    QVERIFY(dialogs->boxes().isEmpty());
}

void TestMainWindowPcie::refreshFillsCombo()
{
    auto window = makeWindow();
    auto *combo = addressCombo(*window);
    // At once, without a dialog.
    QCOMPARE(combo->count(), 16);
    // The items are the numbers 0 to 15 in order.
    QCOMPARE(combo->itemText(0), QStringLiteral("0"));
    QCOMPARE(combo->itemText(15), QStringLiteral("15"));
    QVERIFY(!window->findChild<SimpleProgressDialog *>());
    QVERIFY(dialogs->boxes().isEmpty());
}

void TestMainWindowPcie::pcieNumbersAndSearch()
{
    // The build's own search probes 0 to 15; cards answer at 2 and 5.
    QList<int> answers;
    // Open status 0 for numbers 2 and 5 and 2 for the rest, queued in the order the search probes
    // them.
    for (int i = 0; i < 16; ++i)
        answers << (i == 2 || i == 5 ? 0 : 2);
    FakeBoard::queueResults("iolb_board_open", answers);
    // The build's own workers, not scripted ones, so the real search runs against the fake
    // library.
    MainWindow::Workers workers = MainWindow::defaultWorkers();
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *search = window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    search->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->boxes().size(), 1, 10000);
    // The found numbers are joined by commas after the message's line break.
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r2,5"));
    QCOMPARE(combo->count(), 2);
    // Only the found cards stay in the combo, with the first one current.
    QCOMPARE(combo->currentText(), QStringLiteral("2"));
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 16);
    for (int i = 0; i < 16; ++i) {
        QCOMPARE(opens.at(i).address, QByteArray("PCIE"));
        // Each of 0 to 15 was probed once, in ascending order.
        QCOMPARE(opens.at(i).args.value(0), qlonglong(i));
    }
    const QList<FakeBoard::Call> closes = FakeBoard::calls("iolb_board_close");
    // Only the two cards that opened are closed again.
    QCOMPARE(closes.size(), 2);
    QCOMPARE(closes.at(0).args.value(0), 2);
    QCOMPARE(closes.at(1).args.value(0), 5);
}

void TestMainWindowPcie::pcieSearchKeepsOpenCards_data()
{
    QTest::addColumn<int>("heldAnswers");    // status of the held card's frame number
    QTest::addColumn<QList<int>>("present"); // cards that open to a probe
    QTest::addColumn<QString>("found");
    // Card 3 is held by a tab; status 0 lets it be counted and 21 leaves it out, and the found
    // list is sorted with it, e.g. 2,3,5.
    QTest::newRow("with other cards") << 0 << QList<int>{2, 5} << QStringLiteral("2,3,5");
    QTest::newRow("the only card") << 0 << QList<int>{} << QStringLiteral("3");
    QTest::newRow("held card silent") << 21 << QList<int>{2} << QStringLiteral("2");
    QTest::newRow("nothing answers") << 21 << QList<int>{} << QString();
}

// A card that a tab holds open is found without being opened and closed
// again by the search, which would take it from its tab.
void TestMainWindowPcie::pcieSearchKeepsOpenCards()
{
    QFETCH(int, heldAnswers);
    QFETCH(QList<int>, present);
    QFETCH(QString, found);
    auto window = makeWindow(MainWindow::defaultWorkers());
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    setAddress(*window, {QStringLiteral("3"), {}});
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(tabs->count(), 1);
    QPointer<QWidget> panel = tabs->widget(0);

    // Calls from opening card 3 are dropped, so only the search's calls are counted.
    FakeBoard::clearCalls();
    FakeBoard::setFrameNo(heldAnswers, 0);
    QList<int> answers;
    // Fifteen open results, since the search skips number 3 and takes none for it.
    for (int i = 0; i < 16; ++i) {
        if (i != 3)
            answers << (present.contains(i) ? 0 : 2);
    }
    FakeBoard::queueResults("iolb_board_open", answers);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->boxes().size(), 1, 10000);
    // When nothing is found, the box says so instead of listing numbers.
    if (found.isEmpty())
        QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("KELDA card not found!"));
    else
        QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\r") + found);

    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    // Fifteen probes: every number but the held 3.
    QCOMPARE(opens.size(), 15);
    for (const FakeBoard::Call &call : opens)
        QVERIFY(call.args.value(0) != 3);
    const QList<FakeBoard::Call> closes = FakeBoard::calls("iolb_board_close");
    // Each card that opened to a probe is closed once; the held card is not closed.
    QCOMPARE(closes.size(), present.size());
    for (const FakeBoard::Call &call : closes)
        QVERIFY(present.contains(int(call.args.value(0))));
    // The held card was asked whether it answers, as the serial search asks a port it holds.
    bool asked = false;
    for (const FakeBoard::Call &call : FakeBoard::calls("iolb_board_getcurframeno"))
        asked = asked || (call.args.value(0) == 3 && call.args.value(1) == 0);
    QVERIFY(asked);
    // Card 3 is still open, still has its callback, and the same panel holds its tab.
    QVERIFY(FakeBoard::isOpen(3));
    QVERIFY(FakeBoard::callback(3));
    QCOMPARE(tabs->count(), 1);
    // The QPointer would read null had the panel been deleted.
    QCOMPARE(tabs->widget(0), panel.data());
}

QTEST_MAIN(TestMainWindowPcie)
#include "tst_mainwindow_pcie.moc"
