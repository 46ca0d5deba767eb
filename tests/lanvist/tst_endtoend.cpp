#include "mainwindow.h"
#include "scopeddialogs.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include <cstdio>

namespace {

const QString cardMac = QStringLiteral("02:DE:5E:00:00:2A");
const char insideVariable[] = "LANVIST_E2E_INSIDE";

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
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), cardMac);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("198.51.100.2"));
    QCOMPARE(table->item(0, 4)->text(), QStringLiteral("Online"));

    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(0, 3)).center());
    auto *ipEdit = window.findChild<QLineEdit *>(QStringLiteral("lineEditIp"));
    QCOMPARE(ipEdit->text(), QStringLiteral("198.51.100.2"));
    ipEdit->setText(QStringLiteral("198.51.100.77"));
    window.findChild<QPushButton *>(QStringLiteral("pushButtonSetIp"))->click();
    QVERIFY2(log->toPlainText().contains(QStringLiteral("] IP set successfully")), qPrintable(log->toPlainText()));
    // The table comes from the scan after the change: the card itself reports it.
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("198.51.100.77"));

    window.findChild<QLineEdit *>(QStringLiteral("lineEditGateway"))->setText(QStringLiteral("198.51.100.1"));
    window.findChild<QPushButton *>(QStringLiteral("pushButtonSetGateway"))->click();
    QVERIFY(log->toPlainText().contains(QStringLiteral("] Gateway set successfully")));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("198.51.100.1"));
    QVERIFY(dialogs.boxes().isEmpty());
}

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet(insideVariable)) {
        const QString netnsRun = qEnvironmentVariable("KELDA_NETNS_RUN");
        if (netnsRun.isEmpty() || !QFileInfo(netnsRun).isExecutable()) {
            std::fprintf(stderr, "no netns-run: skipped\n");
            return 77;
        }
        const QString peer = QStringLiteral("exec %1 %2 198.51.100.2 255.255.255.0 198.51.100.254")
                                 .arg(QStringLiteral(LANVIST_CARD_RESPONDER), cardMac);
        QStringList args{QStringLiteral("--peer"), peer, QStringLiteral("--"), QStringLiteral("env"),
                         QStringLiteral("%1=1").arg(QLatin1String(insideVariable)),
                         QString::fromLocal8Bit(argv[0])};
        for (int i = 1; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(netnsRun, args);
        if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit)
            return 1;
        if (run.exitCode() == 77)
            std::fprintf(stderr, "no private network here: skipped\n");
        return run.exitCode();
    }
    QApplication app(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"
