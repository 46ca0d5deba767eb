#include "lanvist/mainwindow.h"
#include "tests/support/netnsrun.h"
#include "tests/support/scopeddialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

namespace {

const QString cardMac = QStringLiteral("02:DE:5E:00:00:2A");

} // namespace

// Runs on host A of a private network; the card answers from host B.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void findsAndReaddressesCardOnPeerHost();
};

void TestEndToEnd::findsAndReaddressesCardOnPeerHost()
{
    ScopedDialogs dialogs;
    MainWindow window;
    window.show();
    auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidgetDevices"));
    auto *scan = window.findChild<QPushButton *>(QStringLiteral("pushButtonScan"));
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("textEditLog"));
    QVERIFY(table && scan && log);

    // The peer's card may still be starting: scan until it answers.
    for (int attempt = 0; attempt < 20 && table->rowCount() == 0; ++attempt)
        scan->click();
    // Columns are MAC, IP, gateway, subnet mask and status.
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), cardMac);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("198.51.100.2"));
    QCOMPARE(table->item(0, 4)->text(), QStringLiteral("Online"));

    // Clicking the subnet mask cell selects the card and fills the edits from its row.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(0, 3)).center());
    auto *ipEdit = window.findChild<QLineEdit *>(QStringLiteral("lineEditIp"));
    QCOMPARE(ipEdit->text(), QStringLiteral("198.51.100.2"));
    ipEdit->setText(QStringLiteral("198.51.100.77"));
    window.findChild<QPushButton *>(QStringLiteral("pushButtonSetIp"))->click();
    // Log lines carry a bracketed time prefix, so only the text after the bracket is matched; on
    // failure the whole log is printed.
    QVERIFY2(log->toPlainText().contains(QStringLiteral("] IP set successfully")), qPrintable(log->toPlainText()));
    // The table comes from the scan after the change: the card itself reports it.
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("198.51.100.77"));

    window.findChild<QLineEdit *>(QStringLiteral("lineEditGateway"))->setText(QStringLiteral("198.51.100.1"));
    window.findChild<QPushButton *>(QStringLiteral("pushButtonSetGateway"))->click();
    QVERIFY(log->toPlainText().contains(QStringLiteral("] Gateway set successfully")));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("198.51.100.1"));
    // No message box came up during the run.
    QVERIFY(dialogs.boxes().isEmpty());
}

int main(int argc, char *argv[])
{
    const QString peer = QStringLiteral("exec %1 %2 198.51.100.2 255.255.255.0 198.51.100.254")
                             .arg(QStringLiteral(LANVIST_CARD_RESPONDER), cardMac);
    return runInPrivateNetwork(argc, argv, peer, [&] {
        QApplication app(argc, argv);
        TestEndToEnd test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_endtoend.moc"
