// The serial build's window: a card is named by its serial port.
#include "boardpanel/app/com/cardsearch_com.h"
#include "tests/boardpanel/app/addressbuildtest.h"
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// Runs the shared window cases with serial-port addresses: the address combo is "comboBoxBoardNo",
// there is no port field, and the refresh runs in the background behind a dialog titled for serial
// ports.
class TestMainWindowCom : public AddressBuildTest
{
    Q_OBJECT

public:
    TestMainWindowCom()
        : AddressBuildTest("comboBoxBoardNo") {}

protected:
    QByteArray libraryAddress(const Card &card) const override { return card.text.toUtf8(); }
    // The library address is the port text itself, so sampleCard(3) gives "ttyS3", and
    // libraryAddress turns it into the bytes "ttyS3"; FakeBoard results keyed by that text match
    // what the window hands to the library.
    Card sampleCard(int index) const override { return {QStringLiteral("ttyS%1").arg(index), {}}; }
    // With no port field, an empty address is the only empty case, and its message asks for a card
    // number.
    void addEmptyFieldRows() override
    {
        QTest::newRow("no card") << QString() << QString()
                                 << QStringLiteral("Card number not selected. Please select a card number first.");
    }
    // Finding nothing is reported as a critical box titled "Error"; searchFindsNothing checks the
    // text on its own.
    Box nothingFoundBox() const override { return {Dialogs::Kind::Critical, QStringLiteral("Error"), {}}; }
    QString refreshText() const override { return QStringLiteral("Searching for serial ports..."); }
    // openRemembersAddress then checks that no CardLast keys get written.
    bool remembersAddress() const override { return false; }

private slots:
    void addressWidgetsMatchBuild();
    void serialBusyPorts();
};

void TestMainWindowCom::addressWidgetsMatchBuild()
{
    auto window = makeWindow();
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("Serial Port"));
    QCOMPARE(addressCombo(*window)->minimumWidth(), 90);
    QVERIFY(!window->findChild<QLineEdit *>(QStringLiteral("lineEditPort")));
}

// The real CardSearch listing and search run over a fixed list in which only ttyB is flagged busy,
// so the library calls they make can be counted exactly.
void TestMainWindowCom::serialBusyPorts()
{
    const QList<CardSearch::SerialPort> ports{{QStringLiteral("ttyA"), false},
                                              {QStringLiteral("ttyB"), true},
                                              {QStringLiteral("ttyD"), false}};
    MainWindow::Workers workers;
    workers.refresh = [ports](const SearchContext &context) { return CardSearch::listAddresses(ports, context); };
    workers.search = [ports](const SearchContext &context) { return CardSearch::searchCards(ports, context); };
    // A busy port that does not answer is another program's: left out.
    FakeBoard::setFrameNo(15, 0);
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QTRY_VERIFY(refresh->isEnabled());
    // ttyB was left out, so only ttyA and ttyD remain.
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QStringLiteral("ttyA"));
    QCOMPARE(combo->itemText(1), QStringLiteral("ttyD"));
    // Every port looked at got a number, in order; only the busy one is asked.
    const QList<FakeBoard::Call> probes = FakeBoard::calls("iolb_board_getcurframeno");
    QCOMPARE(probes.size(), 1);
    // The probe's first argument is 1 because ttyA took number 0 before ttyB was looked at.
    QCOMPARE(probes.at(0).args.value(0), 1);
    QCOMPARE(probes.at(0).args.value(1), 0); // no output wanted
    // ttyD holds 2, so the left-out ttyB still used up number 1.
    QCOMPARE(window->comnoForAddress(QStringLiteral("ttyD")), 2);

    // A busy port that answers is held open by this program: listed.
    FakeBoard::setFrameNo(0, 0);
    refresh->click();
    QTRY_VERIFY(refresh->isEnabled());
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(1), QStringLiteral("ttyB"));
    QVERIFY(dialogs->boxes().isEmpty());

    // Search: free ports are opened and closed again; ttyD does not answer.
    FakeBoard::clearCalls();
    // Opening ttyD now fails with 2. ttyB, which is busy but answers, is reported without being
    // opened, so the found text is "ttyA,ttyB".
    FakeBoard::setOpenResult("ttyD", 2);
    window->findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->boxes().size(), 1, 10000);
    QCOMPARE(dialogs->boxes().at(0).text, QStringLiteral("The board number of the KELDA card has been found:\n\rttyA,ttyB"));
    QCOMPARE(combo->count(), 2);
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    // Only the free ports are opened, each under the number it got during the refresh: ttyA under
    // 0 and ttyD under 2.
    QCOMPARE(opens.size(), 2);
    QCOMPARE(opens.at(0).address, QByteArray("ttyA"));
    QCOMPARE(opens.at(0).args.value(0), 0);
    QCOMPARE(opens.at(1).address, QByteArray("ttyD"));
    QCOMPARE(opens.at(1).args.value(0), 2);
    // Only ttyA opened successfully, so one close; the single frame-number probe is again ttyB's.
    QCOMPARE(FakeBoard::calls("iolb_board_close").size(), 1);
    QCOMPARE(FakeBoard::calls("iolb_board_getcurframeno").size(), 1);
    QVERIFY(!FakeBoard::isOpen(0));
}

QTEST_MAIN(TestMainWindowCom)
#include "tst_mainwindow_com.moc"
