// The network build against the real network board library and the virtual
// board's engine and TCP server in this process, wired as the virtual board's
// window wires them. The server runs on a thread of its own: the library's
// open blocks the GUI thread until the card answers.
#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/app/mainwindow.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/panel/ledwidget.h"
#include "protocol/boardframe.h"
#include "boardsim/mcu/mcu.h"
#include "boardsim/net/tcpserver.h"
#include "tests/support/scopeddialogs.h"

#include <QComboBox>
#include <atomic>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTcpSocket>

namespace {

// Returns a port the system reports free on loopback, or 0 if the probe cannot listen; the probe
// closes on return, so the port may be taken again before the server binds it.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.serverPort();
}

// Finds the LED with the given id whose parent widget is named gridLayoutWidget_2; LEDs with that
// id under other parents are skipped, and null comes back if none matches.
LedWidget *outputLed(KELDAWidget *panel, int id)
{
    for (LedWidget *led : panel->findChildren<LedWidget *>()) {
        if (led->id() == id && led->parentWidget() && led->parentWidget()->objectName() == QLatin1String("gridLayoutWidget_2"))
            return led;
    }
    return nullptr;
}

// Joins each captured box as title:text, one per line, so a failing check prints what the window
// showed.
QString boxLines(const ScopedDialogs &dialogs)
{
    QStringList lines;
    for (const Dialogs::Box &box : dialogs.boxes())
        lines << box.title + QLatin1Char(':') + box.text;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestEndToEndNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void openSwitchAndClose();

private:
    QThread boardThread;
    TcpServer *server = nullptr;
    quint16 port = 0;
    QList<QPair<int, bool>> outputChanges;
};

void TestEndToEndNet::initTestCase()
{
    // Fixed to English, so the texts the window shows do not depend on the system language.
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);

    // Lets the server's signals that carry a socket pointer be queued between threads.
    qRegisterMetaType<QTcpSocket *>();
    server = new TcpServer;
    server->moveToThread(&boardThread);
    // The server is deleted on its own thread once cleanupTestCase ends that thread.
    connect(&boardThread, &QThread::finished, server, &QObject::deleteLater);
    boardThread.start();

    MCU *mcu = MCU::instance();
    // The receive ring takes one producer: the server's thread.
    connect(server, &TcpServer::dataReceived, mcu, &MCU::ReciveData, Qt::DirectConnection);
    mcu->forwardReplies(server, [this](const QByteArray &reply) { server->sendToClients(reply); });
    // Queued to this object's thread, so outputChanges is only touched by the test thread; the key
    // is group * 32 + bit, so group 0 bit 5 gives 5 and group 1 bit 2 gives 34.
    connect(
        mcu, &MCU::SetOutBitLevel, this, [this](uchar group, uchar bit, bool high) {
            outputChanges.append({group * 32 + bit, high});
        },
        Qt::QueuedConnection);

    // Up to five tries, because a probed port can be taken before the server binds it; a probe
    // that returns 0 counts as a failed try.
    for (int attempt = 0; attempt < 5 && !port; ++attempt) {
        const quint16 candidate = freeLoopbackPort();
        bool started = false;
        // Runs start on the server's thread and waits for it, so started already holds the result
        // when it is read.
        QMetaObject::invokeMethod(
            server, [&] {
                started = candidate && server->start(QStringLiteral("127.0.0.1"), candidate, 30);
            },
            Qt::BlockingQueuedConnection);
        if (started)
            port = candidate;
    }
    QVERIFY(port);
    mcu->start();
}

void TestEndToEndNet::cleanupTestCase()
{
    // The server stops on its own thread before the engine stops and the thread ends.
    QMetaObject::invokeMethod(
        server, [this] { server->stop(); }, Qt::BlockingQueuedConnection);
    MCU::instance()->stop();
    boardThread.quit();
    boardThread.wait();
}

void TestEndToEndNet::openSwitchAndClose()
{
    ScopedDialogs dialogs;
    MainWindow::Workers workers;
    // The refresh lists only loopback, so the combo settles at one item.
    workers.refresh = [](const SearchContext &) { return SearchResult{{QStringLiteral("127.0.0.1")}, QString()}; };
    MainWindow window(workers);
    window.show();
    // Counted in the server's thread.
    std::atomic<int> connected{0}, disconnected{0};
    connect(
        server, &TcpServer::clientConnected, server, [&] { ++connected; }, Qt::DirectConnection);
    connect(
        server, &TcpServer::clientDisconnected, server, [&] { ++disconnected; }, Qt::DirectConnection);
    auto *combo = window.findChild<QComboBox *>(QStringLiteral("comboBoxIP"));
    // Waits for the refresh to fill the combo before the address is typed in.
    QTRY_COMPARE(combo->count(), 1);
    combo->setEditText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->setText(QString::number(port));
    window.findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    QVERIFY2(dialogs.boxes().isEmpty(), qPrintable(boxLines(dialogs)));

    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->count(), 1);
    // The tab is named by card number and address: number 0 and 127.0.0.1.
    QCOMPARE(tabs->tabText(0), QStringLiteral("0-127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(connected >= 1, 10000);
    auto *panel = qobject_cast<KELDAWidget *>(tabs->widget(0));
    QVERIFY(panel);
    QCOMPARE(panel->comno(), 0);

    LedWidget *led = outputLed(panel, 5);
    QVERIFY(led);
    QVERIFY(!led->state());
    QTest::mousePress(led, Qt::LeftButton);
    QTest::mouseRelease(led, Qt::LeftButton);
    // The card switches its output 5...
    QTRY_VERIFY_WITH_TIMEOUT(outputChanges.contains(qMakePair(5, true)), 10000);
    // ...and the LED shows what the card reports.
    QTRY_VERIFY_WITH_TIMEOUT(led->state(), 10000);
    // Bit 5 of the first output word: the mask 1u << 5 is 32.
    QTRY_COMPARE_WITH_TIMEOUT(MCU::engineState().outputstatus[0] & (1u << 5), 1u << 5, 10000);

    QTest::mousePress(led, Qt::LeftButton);
    QTest::mouseRelease(led, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(outputChanges.contains(qMakePair(5, false)), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!led->state(), 10000);

    // Another host switches output 7: the LED nobody clicked follows the
    // card's report.
    LedWidget *other = outputLed(panel, 7);
    QVERIFY(other);
    QVERIFY(!other->state());
    QTcpSocket host;
    host.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QVERIFY(host.waitForConnected(5000));
    // A write-bit frame for group 0, bit 7, high, sent from this second client; the window learns
    // of the change only from the card.
    const BoardRequest::Wire frame = BoardRequest::writeBit(0, 7, true).wire(0x42);
    host.write(reinterpret_cast<const char *>(frame.data()), FrameSize);
    QTRY_VERIFY_WITH_TIMEOUT(other->state(), 10000);
    host.abort();

    // Closing the tab closes the card: the library drops its connection.
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    // Both clients, the window's and the extra host, count in connected, so each of them must have
    // gone.
    QTRY_VERIFY_WITH_TIMEOUT(disconnected >= connected, 10000);
    QVERIFY2(dialogs.boxes().isEmpty(), qPrintable(boxLines(dialogs)));
    // The counters go before the server could call them again.
    disconnect(server, &TcpServer::clientConnected, server, nullptr);
    disconnect(server, &TcpServer::clientDisconnected, server, nullptr);
}

QTEST_MAIN(TestEndToEndNet)
#include "tst_endtoend_net.moc"
