// The network build's window: a card is named by IP address and port, and the
// last address is remembered.
#include "boardpanel/app/cardsearch.h"
#include "boardpanel/common/keldasettings.h"
#include "tests/boardpanel/app/addressbuildtest.h"
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

// Fills in the network build's answers for the shared window cases; the address combo is found by
// the name comboBoxIP.
class TestMainWindowNet : public AddressBuildTest
{
    Q_OBJECT

public:
    TestMainWindowNet()
        : AddressBuildTest("comboBoxIP") {}

protected:
    // The base sets the combo text; this build also needs the port field.
    void setAddress(MainWindow &window, const Card &card) override
    {
        AddressBuildTest::setAddress(window, card);
        window.findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->setText(card.port);
    }
    QByteArray libraryAddress(const Card &card) const override { return (card.text + QLatin1Char(':') + card.port).toUtf8(); }
    Card sampleCard(int index) const override
    {
        return {QStringLiteral("192.168.1.%1").arg(20 + index), QStringLiteral("5000")};
    }
    // Rows of address, port and expected message; the IP is checked first, so a form with both
    // fields empty gets the IP message.
    void addEmptyFieldRows() override
    {
        QTest::newRow("no IP") << QString() << QStringLiteral("5000")
                               << QStringLiteral("The IP address cannot be empty.");
        QTest::newRow("nothing") << QString() << QString() << QStringLiteral("The IP address cannot be empty.");
        QTest::newRow("no port") << QStringLiteral("10.1.1.1") << QString()
                                 << QStringLiteral("The Port cannot be empty.");
    }
    Box nothingFoundBox() const override { return {Dialogs::Kind::Information, QStringLiteral("Information"), {}}; }
    QString refreshText() const override { return QStringLiteral("Searching for IP..."); }
    bool remembersAddress() const override { return true; }

private slots:
    void addressWidgetsMatchBuild();
    void failedOpenStoresAddress();
    void rememberedAddress_data();
    void rememberedAddress();
    void localAddressesEndWithLoopback();
};

void TestMainWindowNet::addressWidgetsMatchBuild()
{
    auto window = makeWindow();
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("IP Addr"));
    QCOMPARE(addressCombo(*window)->minimumWidth(), 150);
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("label_2"))->text(), QStringLiteral("Port"));
    QCOMPARE(window->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->maximumWidth(), 50);
}

// A failed open still stores the address, which comes back at the next start.
void TestMainWindowNet::failedOpenStoresAddress()
{
    auto window = makeWindow();
    // Makes the fake library's open fail for this address with -2, so no tab is made.
    FakeBoard::setOpenResult("10.0.0.9:7000", -2);
    setAddress(*window, {QStringLiteral("10.0.0.9"), QStringLiteral("7000")});
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Failed to open"));
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 0);
    // Stored under the CardLast group as IP and Port even though the open failed.
    QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString(),
             QStringLiteral("10.0.0.9"));
    QCOMPARE(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("Port")).toString(),
             QStringLiteral("7000"));
    // ...and they come back at the next start.
    window.reset();
    auto next = makeWindow();
    // Retried, since the remembered text may arrive only after the window's start-up work runs.
    QTRY_COMPARE(addressCombo(*next)->currentText(), QStringLiteral("10.0.0.9"));
    QCOMPARE(next->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->text(), QStringLiteral("7000"));
}

void TestMainWindowNet::rememberedAddress_data()
{
    // Whether the refresh finishes before or after the window has put the remembered address in.
    QTest::addColumn<bool>("slowRefresh");
    QTest::newRow("refresh first") << false;
    QTest::newRow("refresh after the fill") << true;
}

void TestMainWindowNet::rememberedAddress()
{
    QFETCH(bool, slowRefresh);
    // Stored before the window is made, as a previous run would leave it.
    KeldaSettings::setValues(QStringLiteral("CardLast"),
                             {{QStringLiteral("IP"), QStringLiteral("10.9.8.7")}, {QStringLiteral("Port"), QStringLiteral("6001")}});
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    const QStringList list{QStringLiteral("192.168.1.5"), QStringLiteral("127.0.0.1")};
    workers.refresh = slowRefresh ? waitingOn(gate, list) : returning(list);
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    // The port shows at once, whatever the state of the refresh.
    QCOMPARE(window->findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->text(), QStringLiteral("6001"));
    if (slowRefresh) {
        // Keeps the refresh pending, so its list arrives after the remembered address is filled
        // in.
        QTest::qWait(300);
        gate->released = true;
    }
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), 10000);
    QTRY_COMPARE(combo->currentText(), QStringLiteral("10.9.8.7"));
    // Lets late events run, so a refresh that overwrote the text would show in the checks below.
    QTest::qWait(200);
    QCOMPARE(combo->count(), 2);
    // Index -1: the remembered address stays as typed text rather than one of the two listed
    // items, and none of it is selected.
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->currentText(), QStringLiteral("10.9.8.7"));
    QVERIFY(!combo->lineEdit()->hasSelectedText());
}

// The build's own refresh ends with the loopback address.
void TestMainWindowNet::localAddressesEndWithLoopback()
{
    // The build's real refresh, not a scripted worker.
    const SearchResult local = CardSearch::listAddresses(SearchContext{makeCancelFlag(), {}});
    QVERIFY(!local.ports.isEmpty());
    QCOMPARE(local.ports.last(), QStringLiteral("127.0.0.1"));
    QCOMPARE(local.ports.count(QStringLiteral("127.0.0.1")), 1);
    QVERIFY(local.okPorts.isEmpty());
}

QTEST_MAIN(TestMainWindowNet)
#include "tst_mainwindow_net.moc"
