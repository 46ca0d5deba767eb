/*
 * Tests the discovery window against fake cards on loopback. init() gives each test two cards,
 * with cardB added before cardA, a DeviceManager aimed at their port and an empty settings store.
 * makeWindow() builds the window around that manager, and the tests expect its construction to run
 * a first scan. Tests drive widgets by object name and read the outcome from the log, the table,
 * the boxes caught by ScopedDialogs and the fake cards' counters; cleanup() tears everything down
 * in reverse. Further tests cover a virtual board responder, a throwing client factory, language
 * switching and the translation catalogue.
 */
#include "lanvist/mainwindow.h"
#include "tests/lanvist/mcudevicethread.h"
#include "tests/support/fakecards.h"
#include "tests/support/scopeddialogs.h"

#include "shared/discovery/devicemanager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <QXmlStreamReader>

#include <memory>
#include <stdexcept>

namespace {

// One non-empty block of the log: its text and the foreground colour of its first fragment.
struct LogLine
{
    QString text;
    QColor colour;
};

// The two MACs sort A before B, the reverse of the order init() adds them.
const QString cardA = QStringLiteral("02:DE:00:00:00:0A");
const QString cardB = QStringLiteral("02:DE:00:00:00:0B");

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Settings go to a test folder, never to the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void layout();
    void firstScanListsAnsweringCards();
    void silentCardLeavesTableButStaysSettable();
    void virtualBoardResponderIsListedAndReaddressed();
    void clickingAnyCellFillsEdits_data();
    void clickingAnyCellFillsEdits();
    void setWithoutSelectionWarns();
    void setWithEmptyEditWarns_data();
    void setWithEmptyEditWarns();
    void setCommand_data();
    void setCommand();
    void setMacFollowsTheCard_data();
    void setMacFollowsTheCard();
    void autoScanOnAndOff();
    void autoScanWaitsForSetCommand();
    void languageSwitchRetranslatesAtOnce();
    void storedLanguageIsRestored();
    void catalogueHoldsTheListedTexts_data();
    void catalogueHoldsTheListedTexts();
    void catalogueHasNoOtherEntries();
    void unboundClientKeepsWindowUsable();
    void errorTextIsShownNotInterpreted();

private:
    // Cards on loopback answer at once: a short scan keeps the run quick.
    MainWindow *makeWindow(int scanTimeoutMs = 300);
    template<typename T> T *child(const QString &name) const;
    QList<LogLine> logLines() const;
    int countLog(const QString &text) const;
    bool selectRow(int row, int column = 0);

    // Made in init() and reset in cleanup(); the window is handed only a raw pointer to manager.
    std::unique_ptr<ScopedDialogs> dialogs;
    std::unique_ptr<FakeCards> cards;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::init()
{
    // Each test starts from empty settings, so the language reads as 0 unless a test stores
    // another.
    QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist")).clear();
    dialogs = std::make_unique<ScopedDialogs>();
    cards = std::make_unique<FakeCards>();
    QVERIFY(cards->port() != 0);
    // cardB goes in first, so tests expecting cardA in row 0 check the table's sorting and not the
    // answer order.
    cards->addCard({cardB, QStringLiteral("10.0.0.12"), QStringLiteral("255.255.255.0"),
                    QStringLiteral("10.0.0.1"), true});
    cards->addCard({cardA, QStringLiteral("10.0.0.11"), QStringLiteral("255.255.0.0"),
                    QStringLiteral("10.0.0.254"), true});
    manager = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), cards->port());
}

void TestMainWindow::cleanup()
{
    // The window goes first, since its factory handed it the manager's raw pointer; the cards
    // outlive the client that queries them.
    window.reset();
    manager.reset();
    cards.reset();
    dialogs.reset();
}

MainWindow *TestMainWindow::makeWindow(int scanTimeoutMs)
{
    DeviceManager *client = manager.get();
    // The factory hands out the fixture's manager rather than a new client, so a test that needs
    // another client replaces manager before calling this.
    window = std::make_unique<MainWindow>([client] { return client; }, scanTimeoutMs);
    window->show();
    return window.get();
}

template<typename T> T *TestMainWindow::child(const QString &name) const
{
    T *widget = window->findChild<T *>(name);
    // A missing child is named in the test output before the null is returned.
    if (!widget)
        qWarning() << "no child" << name;
    return widget;
}

QList<LogLine> TestMainWindow::logLines() const
{
    QList<LogLine> lines;
    const QTextDocument *document = child<QTextEdit>(QStringLiteral("textEditLog"))->document();
    // Empty blocks are skipped, so blank lines never count as entries.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        // The colour comes from the first fragment only; later fragments of the block are not
        // looked at.
        const QTextCharFormat format = block.begin().fragment().charFormat();
        lines.append({block.text(), format.foreground().color()});
    }
    return lines;
}

int TestMainWindow::countLog(const QString &text) const
{
    int count = 0;
    for (const LogLine &line : logLines()) {
        // Matching the tail after the timestamp's bracket ignores the time and counts the message
        // itself.
        if (line.text.endsWith(QStringLiteral("] ") + text))
            ++count;
    }
    return count;
}

bool TestMainWindow::selectRow(int row, int column)
{
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QTableWidgetItem *item = table->item(row, column);
    if (!item)
        return false;
    // Clicks the cell's centre in viewport coordinates, as a user would, instead of setting the
    // selection directly. A missing cell returns false without a click.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
    return true;
}

void TestMainWindow::layout()
{
    makeWindow();
    QCOMPARE(window->size(), QSize(1300, 600));
    QVERIFY(window->windowTitle().isEmpty());

    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QCOMPARE(table->columnCount(), 5);
    const QStringList headers{"MAC", "IP", "Gateway", "Subnet Mask", "Status"};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(table->horizontalHeaderItem(column)->text(), headers.at(column));
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(column), QHeaderView::Stretch);
    }

    auto *autoScan = child<QCheckBox>(QStringLiteral("checkBoxAutoScan"));
    QCOMPARE(autoScan->text(), QStringLiteral("Auto Scan"));
    QVERIFY(!autoScan->isChecked());
    auto *scan = child<QPushButton>(QStringLiteral("pushButtonScan"));
    QCOMPARE(scan->text(), QStringLiteral("Scan Devices"));
    QCOMPARE(scan->minimumHeight(), 50);
    auto *language = child<QComboBox>(QStringLiteral("comboBoxLanguage"));
    QCOMPARE(language->count(), 2);
    QCOMPARE(language->itemText(0), QStringLiteral("English"));
    QCOMPARE(language->itemText(1), QStringLiteral("Chinese"));
    QCOMPARE(language->currentIndex(), 0);
    // The side column sits right of the table, the language choice at its foot.
    QVERIFY(autoScan->geometry().left() > table->geometry().right());
    QVERIFY(language->geometry().top() > scan->geometry().bottom());

    auto *group = child<QGroupBox>(QStringLiteral("groupBoxParameters"));
    QCOMPARE(group->title(), QStringLiteral("Device Parameters"));
    auto *grid = qobject_cast<QGridLayout *>(group->layout());
    QVERIFY(grid);
    const QStringList names{"Mac", "Ip", "Gateway", "SubnetMask"};
    const QStringList labels{"MAC:", "IP:", "Gateway:", "Subnet Mask:"};
    const QStringList buttons{"Set MAC", "Set IP", "Set Gateway", "Set Subnet Mask"};
    for (int row = 0; row < 4; ++row) {
        auto *label = qobject_cast<QLabel *>(grid->itemAtPosition(row, 0)->widget());
        auto *edit = qobject_cast<QLineEdit *>(grid->itemAtPosition(row, 1)->widget());
        auto *button = qobject_cast<QPushButton *>(grid->itemAtPosition(row, 2)->widget());
        QVERIFY(label && edit && button);
        QCOMPARE(label->text(), labels.at(row));
        QCOMPARE(button->text(), buttons.at(row));
        QCOMPARE(edit->objectName(), QStringLiteral("lineEdit") + names.at(row));
        QCOMPARE(edit->isReadOnly(), row == 0);
        // Row 0 is the MAC: its edit is read-only and its button disabled, while the other three
        // rows are editable with enabled buttons.
        QCOMPARE(button->isEnabled(), row != 0);
    }

    auto *log = child<QTextEdit>(QStringLiteral("textEditLog"));
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->maximumHeight(), 100);
    QVERIFY(log->geometry().top() > group->geometry().bottom());
}

void TestMainWindow::firstScanListsAnsweringCards()
{
    makeWindow();
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    // Exactly one query: the window's construction scanned once and nothing else did.
    QCOMPARE(cards->queriesReceived(), 1);
    QCOMPARE(table->rowCount(), 2);
    // In MAC order, whatever order the cards answered in.
    const QStringList rowA{cardA, "10.0.0.11", "10.0.0.254", "255.255.0.0", "Online"};
    const QStringList rowB{cardB, "10.0.0.12", "10.0.0.1", "255.255.255.0", "Online"};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(table->item(0, column)->text(), rowA.at(column));
        QCOMPARE(table->item(1, column)->text(), rowB.at(column));
    }

    const QList<LogLine> lines = logLines();
    // A single green completion line with an hh:mm:ss prefix.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] Device scan completed$"))
                 .match(lines.first().text)
                 .hasMatch(),
             qPrintable(lines.first().text));
    QCOMPARE(lines.first().colour, QColor(QStringLiteral("green")));
}

void TestMainWindow::silentCardLeavesTableButStaysSettable()
{
    makeWindow();
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QCOMPARE(table->rowCount(), 2);
    QVERIFY(selectRow(1));
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditMac"))->text(), cardB);

    // With cardB silent the rescan lists only cardA, but the MAC edit still holds cardB from the
    // earlier selection.
    cards->setAnswering(cardB, false);
    child<QPushButton>(QStringLiteral("pushButtonScan"))->click();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), cardA);

    // Back on the wire but not yet rescanned: the window still aims at it.
    cards->setAnswering(cardB, true);
    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("10.0.0.99"));
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    // The command goes to the MAC in the edit, not to a table row, so cardB takes it once it
    // answers again.
    QCOMPARE(countLog(QStringLiteral("IP set successfully")), 1);
    QCOMPARE(cards->card(cardB).ip, QStringLiteral("10.0.0.99"));
    // The scan after the success lists cardB again, in row 1 by MAC order.
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("10.0.0.99"));
}

void TestMainWindow::virtualBoardResponderIsListedAndReaddressed()
{
    const QString mac = QStringLiteral("02:DE:3A:5C:91:07");
    MCUDeviceThread board(mac, QStringLiteral("192.168.0.17"), QStringLiteral("255.255.255.0"),
                          QStringLiteral("255.255.255.0"));
    // A real responder on its own thread; start() returns the port it bound, and the fixture's
    // manager is replaced with one aimed at it.
    const quint16 port = board.start();
    QVERIFY(port != 0);
    manager = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), port);
    // Scans here wait 1000 ms instead of the default 300.
    makeWindow(1000);

    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QCOMPARE(table->rowCount(), 1);
    const QStringList row{mac, "192.168.0.17", "255.255.255.0", "255.255.255.0", "Online"};
    for (int column = 0; column < 5; ++column)
        QCOMPARE(table->item(0, column)->text(), row.at(column));

    // Selecting through the gateway cell fills the MAC edit as column 0 does.
    QVERIFY(selectRow(0, 2));
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditMac"))->text(), mac);
    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("192.168.0.42"));
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    QCOMPARE(board.ipAddress(), QStringLiteral("192.168.0.42"));
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("192.168.0.42"));

    child<QLineEdit>(QStringLiteral("lineEditGateway"))->setText(QStringLiteral("not.an.address"));
    child<QPushButton>(QStringLiteral("pushButtonSetGateway"))->click();
    // The unparsable gateway logs a red failure, and the board keeps its gateway.
    QCOMPARE(logLines().last().colour, QColor(QStringLiteral("red")));
    QVERIFY(logLines().last().text.endsWith(QStringLiteral("] Failed to set gateway")));
    QCOMPARE(board.gateway(), QStringLiteral("255.255.255.0"));

    // The board goes away: gone from the table at the next scan.
    board.stop();
    child<QPushButton>(QStringLiteral("pushButtonScan"))->click();
    // After stop() the board no longer answers, so the scan empties the table.
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(dialogs->boxes().isEmpty());
}

// Ten cases: both rows times all five columns.
void TestMainWindow::clickingAnyCellFillsEdits_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 5; ++column)
            QTest::addRow("row %d column %d", row, column) << row << column;
    }
}

void TestMainWindow::clickingAnyCellFillsEdits()
{
    QFETCH(int, row);
    QFETCH(int, column);
    makeWindow();
    // Start from the other row, so every edit has to change.
    QVERIFY(selectRow(1 - row));
    QVERIFY(selectRow(row, column));
    // Row 0 is cardA and row 1 cardB by MAC order; the expected values come from the fake cards
    // themselves.
    const FakeCards::Card card = cards->card(row == 0 ? cardA : cardB);
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditMac"))->text(), card.mac);
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditIp"))->text(), card.ip);
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditGateway"))->text(), card.gateway);
    QCOMPARE(child<QLineEdit>(QStringLiteral("lineEditSubnetMask"))->text(), card.subnetMask);
}

void TestMainWindow::setWithoutSelectionWarns()
{
    makeWindow();
    // The IP edit is filled, so each warning can only be about the missing selection. The MAC
    // button is disabled and so is not tried.
    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("10.0.0.5"));
    for (const char *button : {"pushButtonSetIp", "pushButtonSetGateway", "pushButtonSetSubnetMask"})
        child<QPushButton>(QLatin1String(button))->click();
    QCOMPARE(dialogs->boxes().size(), 3);
    for (const Dialogs::Box &warning : dialogs->boxes()) {
        QCOMPARE(warning.kind, Dialogs::Kind::Warning);
        QCOMPARE(warning.parent, window.get());
        QCOMPARE(warning.title, QStringLiteral("Warning"));
        QCOMPARE(warning.text, QStringLiteral("Please select a device first"));
    }
    // The warnings stop every command before it is sent.
    QCOMPARE(cards->setCommandsReceived(), 0);
}

void TestMainWindow::setWithEmptyEditWarns_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("ip empty") << "Ip"
                              << ""
                              << "Please enter IP address";
    QTest::newRow("ip blanks") << "Ip"
                               << "  \t "
                               << "Please enter IP address";
    QTest::newRow("gateway empty") << "Gateway"
                                   << ""
                                   << "Please enter gateway address";
    QTest::newRow("gateway blanks") << "Gateway"
                                    << "   "
                                    << "Please enter gateway address";
    QTest::newRow("mask empty") << "SubnetMask"
                                << ""
                                << "Please enter subnet mask";
    QTest::newRow("mask blanks") << "SubnetMask"
                                 << " "
                                 << "Please enter subnet mask";
}

// Blanks alone count as empty. The warning stops the command before it is sent or logged, so the
// log keeps its length.
void TestMainWindow::setWithEmptyEditWarns()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, message);
    makeWindow();
    QVERIFY(selectRow(0));
    child<QLineEdit>(QStringLiteral("lineEdit") + name)->setText(text);
    const int lines = logLines().size();
    child<QPushButton>(QStringLiteral("pushButtonSet") + name)->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().first().title, QStringLiteral("Warning"));
    QCOMPARE(dialogs->boxes().first().text, message);
    QCOMPARE(cards->setCommandsReceived(), 0);
    QCOMPARE(logLines().size(), lines);
}

void TestMainWindow::setCommand_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("tableColumn");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::newRow("ip") << "Ip" << 1 << "10.0.0.77" << true << "IP set successfully";
    // Blanks around the value are trimmed before it is sent, so the table later shows 10.0.0.78.
    QTest::newRow("ip with blanks") << "Ip" << 1 << "  10.0.0.78 " << true << "IP set successfully";
    QTest::newRow("gateway") << "Gateway" << 2 << "10.0.0.2" << true << "Gateway set successfully";
    QTest::newRow("gateway rejected") << "Gateway" << 2 << "10.0.0.256" << false << "Failed to set gateway";
    QTest::newRow("gateway ipv6 rejected") << "Gateway" << 2 << "fe80::1" << false << "Failed to set gateway";
    QTest::newRow("mask") << "SubnetMask" << 3 << "255.255.255.128" << true << "Subnet mask set successfully";
    QTest::newRow("mask rejected") << "SubnetMask" << 3 << "mask" << false << "Failed to set subnet mask";
}

void TestMainWindow::setCommand()
{
    QFETCH(QString, name);
    QFETCH(int, tableColumn);
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    makeWindow();
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    // Selects cardB through its status cell.
    QVERIFY(selectRow(1, 4));
    const QString before = table->item(1, tableColumn)->text();
    child<QLineEdit>(QStringLiteral("lineEdit") + name)->setText(value);
    // The counters are taken after the window's first scan, so only what this click adds is
    // compared.
    const int queries = cards->queriesReceived();
    const int lines = logLines().size();

    child<QPushButton>(QStringLiteral("pushButtonSet") + name)->click();

    QVERIFY(dialogs->boxes().isEmpty());
    QCOMPARE(cards->setCommandsReceived(), 1);
    const QList<LogLine> after = logLines();
    if (accepted) {
        // An accepted set logs a green success followed by a rescan: two lines and one more query.
        // The table shows the trimmed value, and row 1 stays selected.
        QCOMPARE(after.size(), lines + 2);
        QVERIFY(after.at(lines).text.endsWith(QStringLiteral("] ") + message));
        QCOMPARE(after.at(lines).colour, QColor(QStringLiteral("green")));
        QVERIFY(after.at(lines + 1).text.endsWith(QStringLiteral("] Device scan completed")));
        QCOMPARE(cards->queriesReceived(), queries + 1);
        QCOMPARE(table->item(1, tableColumn)->text(), value.trimmed());
        QCOMPARE(table->item(1, 0)->text(), cardB);
        // The rebuilt table still marks the card the commands go to.
        const QModelIndexList selected = table->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().row(), 1);
    } else {
        // A refused set logs one red line, starts no rescan and leaves the cell unchanged.
        QCOMPARE(after.size(), lines + 1);
        QVERIFY(after.at(lines).text.endsWith(QStringLiteral("] ") + message));
        QCOMPARE(after.at(lines).colour, QColor(QStringLiteral("red")));
        QCOMPARE(cards->queriesReceived(), queries);
        QCOMPARE(table->item(1, tableColumn)->text(), before);
    }
}

void TestMainWindow::setMacFollowsTheCard_data()
{
    QTest::addColumn<QString>("newMac");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted") << "02:DE:00:00:00:0D" << true;
    QTest::newRow("lower case accepted") << "02:de:00:00:00:0e" << true;
    // Only colon-separated hex pairs are accepted, in either case; dashes give a failure.
    QTest::newRow("dashes rejected") << "02-DE-00-00-00-0D" << false;
}

// "Set MAC" stays disabled, yet its slot is wired and must work.
void TestMainWindow::setMacFollowsTheCard()
{
    QFETCH(QString, newMac);
    QFETCH(bool, accepted);
    makeWindow();
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QVERIFY(selectRow(1));
    child<QLineEdit>(QStringLiteral("lineEditMac"))->setText(newMac);
    // The slot is called by name because its button stays disabled, as the next check confirms.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onSetMAC"));
    QVERIFY(!child<QPushButton>(QStringLiteral("pushButtonSetMac"))->isEnabled());

    if (!accepted) {
        QVERIFY(logLines().last().text.endsWith(QStringLiteral("] Failed to set MAC")));
        QCOMPARE(logLines().last().colour, QColor(QStringLiteral("red")));
        // cardB keeps its original IP, so the refused command changed nothing else on the card.
        QCOMPARE(cards->card(cardB).ip, QStringLiteral("10.0.0.12"));
        return;
    }
    QCOMPARE(countLog(QStringLiteral("MAC set successfully")), 1);
    QStringList macs;
    for (int row = 0; row < table->rowCount(); ++row)
        macs << table->item(row, 0)->text();
    // After the rescan the table holds the new MAC as given, lower case included, and no longer
    // cardB. The list is printed on failure.
    QVERIFY2(macs.contains(newMac) && !macs.contains(cardB), qPrintable(macs.join(QLatin1Char(' '))));

    // The next command goes to the card under its new MAC.
    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("10.0.0.88"));
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    QCOMPARE(countLog(QStringLiteral("IP set successfully")), 1);
    // The card is now found under its new MAC.
    QCOMPARE(cards->card(newMac).ip, QStringLiteral("10.0.0.88"));
}

void TestMainWindow::autoScanOnAndOff()
{
    makeWindow();
    // Found by object name and idle until the box is ticked.
    auto *timer = window->findChild<QTimer *>(QStringLiteral("autoScanTimer"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    QCOMPARE(table->rowCount(), 2);

    child<QCheckBox>(QStringLiteral("checkBoxAutoScan"))->setChecked(true);
    QCOMPARE(countLog(QStringLiteral("Auto scan enabled")), 1);
    QVERIFY(timer->isActive());
    // Repeats every 5000 ms.
    QCOMPARE(timer->interval(), 5000);
    QVERIFY(!timer->isSingleShot());

    // A card that turns up meanwhile is listed without any click.
    cards->addCard({QStringLiteral("02:DE:00:00:00:0C"), QStringLiteral("10.0.0.13"),
                    QStringLiteral("255.255.255.0"), QStringLiteral("10.0.0.1"), true});
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 20000);
    // The 20000 ms waits allow several ticks. At least three completions in all means scans kept
    // coming without any click.
    QTRY_VERIFY_WITH_TIMEOUT(countLog(QStringLiteral("Device scan completed")) >= 3, 20000);

    child<QCheckBox>(QStringLiteral("checkBoxAutoScan"))->setChecked(false);
    QCOMPARE(countLog(QStringLiteral("Auto scan disabled")), 1);
    QVERIFY(!timer->isActive());
    const QList<LogLine> lines = logLines();
    // The disabling message is the last line and green.
    QCOMPARE(lines.last().colour, QColor(QStringLiteral("green")));
}

void TestMainWindow::autoScanWaitsForSetCommand()
{
    makeWindow();
    QVERIFY(selectRow(0));
    // Every set reply is held back 800 ms, so the window is still waiting for it when the
    // interference arrives.
    cards->setSetReplyDelay(800);
    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("10.0.0.50"));
    const int queries = cards->queriesReceived();

    // While the answer is on its way, the timer fires and the user asks for
    // a scan and another command.
    MainWindow *target = window.get();
    bool interfered = false;
    // Runs on the cards' thread as soon as the set command arrives, and queues the interference
    // onto the window's thread. interfered being true right after the click returns shows it ran
    // while the click was still waiting.
    cards->setOnSetCommand([this, target, &interfered] {
        QMetaObject::invokeMethod(
            target,
            [this, target, &interfered] {
                interfered = true;
                QVERIFY(QMetaObject::invokeMethod(target, "onAutoRefresh"));
                child<QPushButton>(QStringLiteral("pushButtonScan"))->click();
                child<QPushButton>(QStringLiteral("pushButtonSetGateway"))->click();
            },
            Qt::QueuedConnection);
    });
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    // Cleared so later set commands do not touch the local flag.
    cards->setOnSetCommand({});

    QVERIFY(interfered);
    QCOMPARE(countLog(QStringLiteral("IP set successfully")), 1);
    QCOMPARE(countLog(QStringLiteral("Failed to set IP")), 0);
    // The queued gateway click sent no second command, and neither the auto refresh nor the scan
    // reached the cards while the set was pending.
    QCOMPARE(cards->setCommandsReceived(), 1);
    // Only the scan that follows the success reached the cards.
    QCOMPARE(cards->queriesReceived(), queries + 1);
    QCOMPARE(child<QTableWidget>(QStringLiteral("tableWidgetDevices"))->item(0, 1)->text(),
             QStringLiteral("10.0.0.50"));

    // Afterwards scans run again.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onAutoRefresh"));
    // Once the set is done, onAutoRefresh queries the cards again.
    QCOMPARE(cards->queriesReceived(), queries + 2);
}

void TestMainWindow::languageSwitchRetranslatesAtOnce()
{
    makeWindow();
    auto *table = child<QTableWidget>(QStringLiteral("tableWidgetDevices"));
    auto *combo = child<QComboBox>(QStringLiteral("comboBoxLanguage"));
    auto *scan = child<QPushButton>(QStringLiteral("pushButtonScan"));
    QSettings settings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist"));
    // A cleared store reads as 0, English.
    QCOMPARE(settings.value("language").toInt(), 0);

    combo->setCurrentIndex(1);
    // QTRY retries until the text changes, in case retranslation happens in a later event.
    QTRY_COMPARE(scan->text(), QStringLiteral("搜寻设备"));
    QCOMPARE(combo->itemText(0), QStringLiteral("英语"));
    QCOMPARE(combo->itemText(1), QStringLiteral("中文"));
    const QStringList headers{"Mac地址", "IP地址", "网关", "子网掩码", "状态"};
    for (int column = 0; column < 5; ++column)
        QCOMPARE(table->horizontalHeaderItem(column)->text(), headers.at(column));
    // Status cells of rows already listed are retranslated without a rescan, and the MACs stay as
    // they were.
    QCOMPARE(table->item(0, 4)->text(), QStringLiteral("在线"));
    QCOMPARE(table->item(1, 4)->text(), QStringLiteral("在线"));
    QCOMPARE(table->item(0, 0)->text(), cardA);
    QCOMPARE(child<QCheckBox>(QStringLiteral("checkBoxAutoScan"))->text(), QStringLiteral("自动扫描"));
    QCOMPARE(child<QGroupBox>(QStringLiteral("groupBoxParameters"))->title(), QStringLiteral("设备信息"));
    QCOMPARE(child<QLabel>(QStringLiteral("labelMac"))->text(), QStringLiteral("Mac地址："));
    QCOMPARE(child<QLabel>(QStringLiteral("labelIp"))->text(), QStringLiteral("IP地址："));
    QCOMPARE(child<QLabel>(QStringLiteral("labelGateway"))->text(), QStringLiteral("网关："));
    QCOMPARE(child<QLabel>(QStringLiteral("labelSubnetMask"))->text(), QStringLiteral("子网掩码："));
    QCOMPARE(child<QPushButton>(QStringLiteral("pushButtonSetMac"))->text(), QStringLiteral("设置Mac地址"));
    QCOMPARE(child<QPushButton>(QStringLiteral("pushButtonSetIp"))->text(), QStringLiteral("设置IP地址"));
    QCOMPARE(child<QPushButton>(QStringLiteral("pushButtonSetGateway"))->text(), QStringLiteral("设置网关"));
    QCOMPARE(child<QPushButton>(QStringLiteral("pushButtonSetSubnetMask"))->text(), QStringLiteral("设置子网掩码"));
    // The choice is stored at once, as the combo index.
    QCOMPARE(settings.value("language").toInt(), 1);
    scan->click();
    // New log lines come in the chosen language.
    QCOMPARE(countLog(QStringLiteral("设备搜寻完成")), 1);
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().first().title, QStringLiteral("警告"));
    QCOMPARE(dialogs->boxes().first().text, QStringLiteral("请选选择一个设备"));

    combo->setCurrentIndex(0);
    QTRY_COMPARE(scan->text(), QStringLiteral("Scan Devices"));
    QCOMPARE(table->item(0, 4)->text(), QStringLiteral("Online"));
    QCOMPARE(table->horizontalHeaderItem(3)->text(), QStringLiteral("Subnet Mask"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Chinese"));
    QCOMPARE(child<QLabel>(QStringLiteral("labelSubnetMask"))->text(), QStringLiteral("Subnet Mask:"));
    QCOMPARE(settings.value("language").toInt(), 0);

    // A second round trip checks that switching works more than once.
    combo->setCurrentIndex(1);
    QTRY_COMPARE(table->item(1, 4)->text(), QStringLiteral("在线"));
    combo->setCurrentIndex(0);
    QTRY_COMPARE(table->item(1, 4)->text(), QStringLiteral("Online"));
}

void TestMainWindow::storedLanguageIsRestored()
{
    // With the language stored before the window exists, it opens in Chinese and keeps the stored
    // value.
    QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist")).setValue("language", 1);
    makeWindow();
    auto *combo = child<QComboBox>(QStringLiteral("comboBoxLanguage"));
    QCOMPARE(combo->currentIndex(), 1);
    QTRY_COMPARE(child<QPushButton>(QStringLiteral("pushButtonScan"))->text(), QStringLiteral("搜寻设备"));
    QTRY_COMPARE(child<QTableWidget>(QStringLiteral("tableWidgetDevices"))->item(0, 4)->text(), QStringLiteral("在线"));
    QCOMPARE(QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist")).value("language").toInt(), 1);

    // Closing the Chinese window and opening one set to English leaves no Chinese behind.
    window.reset();
    QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist")).setValue("language", 0);
    makeWindow();
    QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxLanguage"))->currentIndex(), 0);
    // Lets any queued retranslation run first, so an English button here shows that no Chinese was
    // left in place.
    QCoreApplication::processEvents();
    QCOMPARE(child<QPushButton>(QStringLiteral("pushButtonScan"))->text(), QStringLiteral("Scan Devices"));
    QCOMPARE(QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist")).value("language").toInt(), 0);
}

// Every source text of the window with its expected Chinese. The 38 pairs match the message count
// checked in catalogueHasNoOtherEntries, so together the two tests pin the catalogue to this list.
void TestMainWindow::catalogueHoldsTheListedTexts_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("chinese");
    const char *const pairs[][2] = {
        {"Auto Scan", "自动扫描"},
        {"Auto scan disabled", "关闭自动搜寻"},
        {"Auto scan enabled", "开启自动搜寻"},
        {"Chinese", "中文"},
        {"Device Parameters", "设备信息"},
        {"Device scan completed", "设备搜寻完成"},
        {"English", "英语"},
        {"Failed to set IP", "IP设置失败"},
        {"Failed to set MAC", "Mac地址设置失败"},
        {"Failed to set gateway", "网关设置失败"},
        {"Failed to set subnet mask", "子网掩码设置失败"},
        {"Gateway", "网关"},
        {"Gateway set successfully", "网关设置成功"},
        {"Gateway:", "网关："},
        {"IP", "IP地址"},
        {"IP set successfully", "IP设置成功"},
        {"IP:", "IP地址："},
        {"MAC", "Mac地址"},
        {"MAC set successfully", "Mac地址设置成功"},
        {"MAC:", "Mac地址："},
        {"Offline", "离线"},
        {"Online", "在线"},
        {"Please enter IP address", "请输入IP地址"},
        {"Please enter MAC address", "请输入Mac地址"},
        {"Please enter gateway address", "请输入网关"},
        {"Please enter subnet mask", "请输入子网掩码"},
        {"Please select a device first", "请选选择一个设备"},
        {"Scan Devices", "搜寻设备"},
        {"Scan failed: %1", "搜寻失败: %1"},
        {"Set Gateway", "设置网关"},
        {"Set IP", "设置IP地址"},
        {"Set MAC", "设置Mac地址"},
        {"Set Subnet Mask", "设置子网掩码"},
        {"Status", "状态"},
        {"Subnet Mask", "子网掩码"},
        {"Subnet Mask:", "子网掩码："},
        {"Subnet mask set successfully", "子网掩码设置成功"},
        {"Warning", "警告"},
    };
    for (const auto &pair : pairs)
        QTest::newRow(pair[0]) << QString::fromUtf8(pair[0]) << QString::fromUtf8(pair[1]);
}

void TestMainWindow::catalogueHoldsTheListedTexts()
{
    QFETCH(QString, source);
    QFETCH(QString, chinese);
    QTranslator translator;
    // The compiled catalogue is expected beside the test binary.
    QVERIFY(translator.load(QStringLiteral("Lanvist_zh_CN.qm"), QCoreApplication::applicationDirPath()));
    // Looked up in the MainWindow context by the exact source text, placeholder included.
    QCOMPARE(translator.translate("MainWindow", source.toUtf8().constData()), chinese);
}

// Reads the catalogue source as XML. It must have one context, named MainWindow, and 38 messages.
// No translation may carry a type attribute, which in Qt's .ts format marks an entry as unfinished
// or obsolete.
void TestMainWindow::catalogueHasNoOtherEntries()
{
    QFile file(QStringLiteral(LANVIST_CATALOGUE_SOURCE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList contexts;
    int messages = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name"))
            contexts.append(xml.readElementText());
        else if (xml.name() == QLatin1String("message"))
            ++messages;
        else if (xml.name() == QLatin1String("translation"))
            QVERIFY(xml.attributes().value(QLatin1String("type")).isEmpty());
    }
    QVERIFY(!xml.hasError());
    QCOMPARE(contexts, QStringList{"MainWindow"});
    QCOMPARE(messages, 38);
}

void TestMainWindow::unboundClientKeepsWindowUsable()
{
    // A factory that throws gives the window no client; the test expects a red scan failure logged
    // on construction.
    window = std::make_unique<MainWindow>([]() -> DeviceManager * {
        throw std::runtime_error("Failed to bind socket");
    });
    window->show();
    QList<LogLine> lines = logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().text.endsWith(QStringLiteral("] Scan failed: Failed to bind socket")));
    QCOMPARE(lines.first().colour, QColor(QStringLiteral("red")));

    child<QPushButton>(QStringLiteral("pushButtonScan"))->click();
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onAutoRefresh"));
    // Construction, the scan button and the auto refresh each log the same failure: three in all.
    QCOMPARE(countLog(QStringLiteral("Scan failed: Failed to bind socket")), 3);
    QCOMPARE(child<QTableWidget>(QStringLiteral("tableWidgetDevices"))->rowCount(), 0);

    child<QLineEdit>(QStringLiteral("lineEditIp"))->setText(QStringLiteral("10.0.0.5"));
    child<QPushButton>(QStringLiteral("pushButtonSetIp"))->click();
    // Without a client the set buttons still warn instead of failing, and auto scan can still be
    // switched on.
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().first().text, QStringLiteral("Please select a device first"));
    child<QCheckBox>(QStringLiteral("checkBoxAutoScan"))->setChecked(true);
    QCOMPARE(countLog(QStringLiteral("Auto scan enabled")), 1);
}

void TestMainWindow::errorTextIsShownNotInterpreted()
{
    // The exception text holds markup, which the log must show literally. The line stays red, so
    // the font tag took no effect. No show() is needed, as the failure is logged during
    // construction.
    window = std::make_unique<MainWindow>([]() -> DeviceManager * {
        throw std::runtime_error("<b>no</b> socket & <font color='green'>no</font> scan");
    });
    const QList<LogLine> lines = logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().text.endsWith(
                 QStringLiteral("] Scan failed: <b>no</b> socket & <font color='green'>no</font> scan")),
             qPrintable(lines.first().text));
    QCOMPARE(lines.first().colour, QColor(QStringLiteral("red")));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
