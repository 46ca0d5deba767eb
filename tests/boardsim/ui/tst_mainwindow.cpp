/*
 * Drives MainWindow end to end. Opening the board with its Open button starts a TCP server, a UDP
 * info responder and the MCU engine singleton, and the tests talk to them as a host would.
 * BoardClient connects to the window's QTcpServer, sends frames built by request() and decodes
 * each reply into a Reply for later searches; queryResponder sends a text query over UDP. init()
 * gives each case cleared settings and a fresh window, and cleanup() destroys the window and then
 * checks that the engine has stopped. Engine, sockets and LEDs change asynchronously, so most
 * checks poll with QTRY macros or waitFor.
 */
#include "protocol/boardframe.h"
#include "boardsim/mcu/mcu.h"
#include "boardsim/ui/ledlabel.h"
#include "boardsim/ui/mainwindow.h"
#include "tests/boardsim/ui/loopbackguard.h"
#include "tests/support/freeport.h"
#include "tests/support/scopeddialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Limit in ms for waits that must succeed. Waits where nothing may arrive use shorter limits.
const int Timeout = 10000;

// Builds one request frame from a command, a group and two 32-bit fields. The nonce passed to
// wire() is a counter shared by all calls in the process: it starts at 0x20 and, being a uint8_t,
// wraps after 255. Only FrameSize bytes of the wire form are sent.
QByteArray request(std::uint8_t command, std::uint8_t group, std::uint32_t bit = 0, std::uint32_t word = 0)
{
    static std::uint8_t nonce = 0x20;
    const BoardRequest::Wire frame = BoardRequest(BoardCommand(command), group)
                                         .put32(RequestField::BitNumber, bit)
                                         .put32(RequestField::OutputWord, word)
                                         .wire(nonce++);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), FrameSize);
}

// Fields of one reply, read through BoardReply's accessors after unscrambling.
struct Reply
{
    std::uint8_t frameNumber;
    std::uint8_t status;
    std::uint8_t group;
    std::uint32_t inputs;
    std::uint32_t outputs;
};

// A host on the board's TCP port that decodes every reply it gets.
class BoardClient
{
public:
    // Connected once the board lists the client too, so no reply misses it.
    bool connectTo(QTcpServer *server)
    {
        // A missing server, or one that is not listening, means the board is closed.
        if (!server || !server->isListening())
            return false;
        // Counts the server's child sockets before connecting. Accepted connections become
        // children of the QTcpServer, so a higher count later means this client has been taken in.
        const int before = server->findChildren<QTcpSocket *>().size();
        // Connected before connectToHost, so even the first reply reaches readReplies.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { readReplies(); });
        socket.connectToHost(QHostAddress::LocalHost, server->serverPort());
        if (!socket.waitForConnected(Timeout))
            return false;
        return waitFor([&] { return server->findChildren<QTcpSocket *>().size() > before; });
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // The engine drops what arrives before its start-up has run, so an
    // idempotent request goes again until its effect shows.
    bool sendUntil(const QByteArray &bytes, const std::function<bool()> &done)
    {
        // Each round sends once and waits up to one second for done. The request therefore goes
        // out about ten times within Timeout before the method gives up.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < Timeout) {
            send(bytes);
            if (waitFor(done, 1000))
                return true;
        }
        return false;
    }
    // Polls done every 10 ms while qWait serves events. It then checks once more, so a condition
    // that turns true right at the deadline still counts.
    static bool waitFor(const std::function<bool()> &done, int ms = Timeout)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QTest::qWait(10);
        return done();
    }
    // Searches only the decoded replies. clear() empties these but leaves raw as it is.
    bool has(const std::function<bool(const Reply &)> &match) const
    {
        return std::any_of(replies.begin(), replies.end(), match);
    }
    void clear() { replies.clear(); }

    QTcpSocket socket;
    QList<Reply> replies;
    // Each reply exactly as it arrived, still scrambled.
    QList<QByteArray> raw;

private:
    // TCP may split or join replies, so bytes collect in pending and only whole ReplyWireSize
    // chunks are cut off. With a size of 17, 40 pending bytes give two replies and leave 6 bytes
    // for the next read.
    void readReplies()
    {
        pending += socket.readAll();
        while (pending.size() >= int(ReplyWireSize)) {
            const QByteArray wire = pending.left(int(ReplyWireSize));
            pending.remove(0, int(ReplyWireSize));
            raw.append(wire);
            BoardReply r;
            // Only the first FrameSize bytes are decoded; any further bytes are kept only in raw.
            memcpy(r.bytes, wire.constData(), FrameSize);
            UnscrambleReply(r.bytes);
            replies.append({r.frameNo(), r.status(), r.group(), r.inputWord(), r.outputWord()});
        }
    }
    QByteArray pending;
};

// The tests treat a reply as a state report when its status is at most 0x07 and its group is 0.
bool isStateReport(const Reply &r)
{
    return r.status <= 0x07 && r.status != 0x09 && r.group == 0;
}

// Renders an icon at 32×32 in one fixed format, so icons with the same artwork compare equal as
// images.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Loads an icon from the ":/image/" resource prefix.
QImage resourceImage(const char *name)
{
    return iconImage(QIcon(QStringLiteral(":/image/") + QLatin1String(name)));
}

} // namespace

// Each slot is one case; init() and cleanup() wrap every case, and initTestCase() runs once before
// all of them.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void addressList();
    void formLayout();
    void ledGrids();
    void closedControls();
    void openStartsServerResponderAndEngine();
    void outputRequestLightsLed();
    void inputClickIsReported();
    void closeStopsEverythingAndKeepsLeds();
    void reopenClearsLeds();
    void cycleInputTogglesInOrderAcrossReopen();
    void cycleInputIgnoresBadInterval();
    void portTextsThatMeanPortZero_data();
    void portTextsThatMeanPortZero();
    void listenFailureLeavesBoardClosed();
    void reportsOutsideTheGroupAreIgnored();
    void languageSwitchWhileOpen();
    void trayIconBlinksWhileOpen();
    void replyBytesAreCopiedAtEmission();
    void destroyingOpenWindowStopsEngine();

private:
    // These helpers find widgets by object name, so a renamed widget makes them return null.
    QPushButton *button() const { return window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen")); }
    QLineEdit *lineEdit(const char *name) const { return window->findChild<QLineEdit *>(QLatin1String(name)); }
    QComboBox *combo(const char *name) const { return window->findChild<QComboBox *>(QLatin1String(name)); }
    QTcpServer *server() const { return window->findChild<QTcpServer *>(); }
    // Returns 0 while the board is closed, since no server is listening then.
    quint16 tcpPort() const
    {
        auto *server = window->findChild<QTcpServer *>();
        return server && server->isListening() ? server->serverPort() : 0;
    }
    bool openBoard();
    void closeBoard();
    // The responder's answer to a query, or an empty text if none came
    // within waitMs: long where one must come, short where none may.
    QString queryResponder(int waitMs);
    int litInputs(int *first = nullptr) const;

    // No box, quit or tray query of the window reaches the desktop.
    std::unique_ptr<ScopedDialogs> dialogs;
    // cleanup() resets the window first, while the dialog guard still exists.
    std::unique_ptr<MainWindow> window;
    // UDP port for the responder, picked fresh for each case by freeUdpPort.
    quint16 responderPort = 0;
};

void TestMainWindow::initTestCase()
{
    // Settings go to a test folder, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void TestMainWindow::init()
{
    // Clears the application's stored settings and then stores language 0. Every window therefore
    // starts with the English texts the cases compare against.
    QSettings(QStringLiteral("Tarnwell"), QStringLiteral("BoardSim_Network")).clear();
    QSettings(QStringLiteral("Tarnwell"), QStringLiteral("BoardSim_Network"))
        .setValue(QStringLiteral("language"), 0);
    responderPort = freeUdpPort();
    QVERIFY(responderPort != 0);
    dialogs = std::make_unique<ScopedDialogs>();
    // The window receives the responder's port and the folder holding the translation files.
    window = std::make_unique<MainWindow>(nullptr, responderPort, QStringLiteral(BOARDSIM_QM_DIR));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestMainWindow::cleanup()
{
    window.reset();
    dialogs.reset();
    // The engine is a singleton that outlives each window, so every case must leave it stopped.
    QVERIFY(!MCU::instance()->isRunning());
}

// Opens on loopback with port 0, so the system picks a free TCP port. Returns whether the click
// actually opened the board.
bool TestMainWindow::openBoard()
{
    QComboBox *addresses = combo("comboBoxCOM");
    addresses->setCurrentIndex(addresses->findText(QStringLiteral("127.0.0.1")));
    lineEdit("lineEditPort")->setText(QStringLiteral("0"));
    QTest::mouseClick(button(), Qt::LeftButton);
    return window->isOpened();
}

// The same button closes the board.
void TestMainWindow::closeBoard()
{
    QVERIFY(window->isOpened());
    QTest::mouseClick(button(), Qt::LeftButton);
    QVERIFY(!window->isOpened());
}

QString TestMainWindow::queryResponder(int waitMs)
{
    QUdpSocket socket;
    // "bind failed" is not empty, so it fails comparisons with an empty answer and with a real
    // reply alike.
    if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return QStringLiteral("bind failed");
    socket.writeDatagram(QByteArrayLiteral("CMD:GET_INFO;"), QHostAddress::LocalHost, responderPort);
    QElapsedTimer timer;
    timer.start();
    while (!socket.hasPendingDatagrams() && timer.elapsed() < waitMs)
        QTest::qWait(10);
    if (!socket.hasPendingDatagrams())
        return QString();
    // Reads exactly one datagram of its announced size.
    QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(datagram.data(), datagram.size());
    return QString::fromUtf8(datagram);
}

// Counts lit input LEDs. When first is given, it receives the lowest lit line, or -1 if none is
// lit.
int TestMainWindow::litInputs(int *first) const
{
    int count = 0;
    if (first)
        *first = -1;
    for (int n = 0; n < MainWindow::LineCount; ++n) {
        if (window->inputLed(n)->state()) {
            if (first && *first < 0)
                *first = n;
            ++count;
        }
    }
    return count;
}

void TestMainWindow::addressList()
{
    // The address list must end with loopback exactly once and hold only IPv4 addresses. The combo
    // shows the same list in the same order.
    const QStringList list = MainWindow::localIPv4Addresses();
    QVERIFY(!list.isEmpty());
    QCOMPARE(list.last(), QStringLiteral("127.0.0.1"));
    QCOMPARE(list.count(QStringLiteral("127.0.0.1")), 1);
    for (const QString &address : list)
        QCOMPARE(QHostAddress(address).protocol(), QAbstractSocket::IPv4Protocol);

    QComboBox *addresses = combo("comboBoxCOM");
    QStringList shown;
    for (int i = 0; i < addresses->count(); ++i)
        shown.append(addresses->itemText(i));
    QCOMPARE(shown, list);
}

void TestMainWindow::formLayout()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->minimumSize(), QSize(1240, 612));
    QCOMPARE(window->maximumSize(), QSize(1240, 612));
    QCOMPARE(window->size(), QSize(1240, 612));
    QCOMPARE(window->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    auto *top = window->findChild<QWidget *>(QStringLiteral("horizontalLayoutWidget_4"));
    QVERIFY(top);
    QCOMPARE(top->geometry(), QRect(10, 10, 1221, 70));
    auto *input = window->findChild<QGroupBox *>(QStringLiteral("groupBoxInput"));
    auto *output = window->findChild<QGroupBox *>(QStringLiteral("groupBoxOutput"));
    QVERIFY(input && output);
    QCOMPARE(input->geometry(), QRect(10, 90, 1221, 231));
    QCOMPARE(output->geometry(), QRect(10, 340, 1221, 231));
    QCOMPARE(input->title(), QStringLiteral("Input"));
    QCOMPARE(output->title(), QStringLiteral("Output"));

    // English captions, since init() stored language 0.
    const QList<QPair<QString, QString>> labels = {
        {QStringLiteral("labelCardNo"), QStringLiteral("CardNo")},
        {QStringLiteral("labelPort"), QStringLiteral("Port")},
        {QStringLiteral("labelTimeInterval"), QStringLiteral("Time Interval(ms)")},
        {QStringLiteral("labelIOGroup"), QStringLiteral("GroupNo")},
    };
    for (const auto &label : labels) {
        auto *widget = window->findChild<QLabel *>(label.first);
        QVERIFY2(widget, qPrintable(label.first));
        QCOMPARE(widget->text(), label.second);
    }
    QCOMPARE(lineEdit("lineEditPort")->text(), QStringLiteral("8088"));
    QCOMPARE(lineEdit("lineEditPort")->maximumWidth(), 60);
    QCOMPARE(lineEdit("lineEditTimerInterval")->text(), QStringLiteral("50"));
    QCOMPARE(lineEdit("lineEditTimerInterval")->width(), 50);
    QCOMPARE(button()->text(), QStringLiteral("Open"));
    QCOMPARE(button()->maximumWidth(), 80);
    auto *cycle = window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"));
    QVERIFY(cycle);
    QCOMPARE(cycle->text(), QStringLiteral("Cycle Input"));
    QCOMPARE(combo("comboBoxCOM")->minimumWidth(), 200);
    QCOMPARE(combo("comboBoxIOGroup")->maximumWidth(), 60);
    QCOMPARE(combo("comboBoxIOGroup")->count(), 1);
    QCOMPARE(combo("comboBoxIOGroup")->itemText(0), QStringLiteral("0"));
    QCOMPARE(combo("comboBoxLan")->maximumWidth(), 100);
    QCOMPARE(combo("comboBoxLan")->count(), 2);
    QCOMPARE(combo("comboBoxLan")->itemText(0), QStringLiteral("English"));
    QCOMPARE(combo("comboBoxLan")->itemText(1), QStringLiteral("Chinese"));
    QVERIFY(window->findChild<QWidget *>(QStringLiteral("statusbar")));

    // Left to right: connection group, cycle group, group selector, legend, language.
    QVERIFY(combo("comboBoxCOM")->mapTo(window.get(), QPoint()).x()
            < cycle->mapTo(window.get(), QPoint()).x());
    QVERIFY(cycle->mapTo(window.get(), QPoint()).x()
            < combo("comboBoxIOGroup")->mapTo(window.get(), QPoint()).x());
    QVERIFY(combo("comboBoxIOGroup")->mapTo(window.get(), QPoint()).x()
            < window->legendLed(false)->mapTo(window.get(), QPoint()).x());
    QVERIFY(window->legendLed(false)->mapTo(window.get(), QPoint()).x()
            < combo("comboBoxLan")->mapTo(window.get(), QPoint()).x());
    QVERIFY(window->legendLed(false)->mapTo(window.get(), QPoint()).y()
            < window->legendLed(true)->mapTo(window.get(), QPoint()).y());
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
}

void TestMainWindow::ledGrids()
{
    for (bool inputs : {true, false}) {
        auto *box = window->findChild<QGroupBox *>(inputs ? QStringLiteral("groupBoxInput")
                                                          : QStringLiteral("groupBoxOutput"));
        auto *grid = qobject_cast<QGridLayout *>(box->layout());
        QVERIFY(grid);
        QCOMPARE(grid->spacing(), 5);
        QCOMPARE(grid->contentsMargins(), QMargins(5, 5, 5, 5));
        for (int n = 0; n < MainWindow::LineCount; ++n) {
            LEDLabel *led = inputs ? window->inputLed(n) : window->outputLed(n);
            QCOMPARE(led->parentWidget(), box);
            QCOMPARE(led->text(), QString::number(n));
            QVERIFY(!led->state());
            QCOMPARE(led->clickable(), inputs);
            int row, column, rowSpan, columnSpan;
            grid->getItemPosition(grid->indexOf(led), &row, &column, &rowSpan, &columnSpan);
            QCOMPARE(row, n / 8);
            QCOMPARE(column, n % 8);
        }
    }
    // The legend pairs an unlit "No signal" lamp with a lit "Signal" lamp, and neither reacts to
    // clicks.
    QCOMPARE(window->legendLed(false)->text(), QStringLiteral("No signal"));
    QVERIFY(!window->legendLed(false)->state());
    QVERIFY(!window->legendLed(false)->clickable());
    QCOMPARE(window->legendLed(true)->text(), QStringLiteral("Signal"));
    QVERIFY(window->legendLed(true)->state());
    QVERIFY(!window->legendLed(true)->clickable());
}

void TestMainWindow::closedControls()
{
    QVERIFY(!window->isOpened());
    // Before its first use the button has no "opened" property.
    QVERIFY(!button()->property("opened").isValid());
    QVERIFY(combo("comboBoxCOM")->isEnabled());
    QVERIFY(lineEdit("lineEditPort")->isEnabled());
    QVERIFY(!lineEdit("lineEditTimerInterval")->isEnabled());
    QVERIFY(!window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"))->isEnabled());
    QVERIFY(!combo("comboBoxIOGroup")->isEnabled());
    QVERIFY(!MCU::instance()->isRunning());
    QCOMPARE(tcpPort(), quint16(0));
    // nothing answers before the board is opened
    QCOMPARE(queryResponder(3000), QString());
}

void TestMainWindow::openStartsServerResponderAndEngine()
{
    QVERIFY(openBoard());
    QCOMPARE(button()->text(), QStringLiteral("Close"));
    QVERIFY(!combo("comboBoxCOM")->isEnabled());
    QVERIFY(!lineEdit("lineEditPort")->isEnabled());
    QVERIFY(lineEdit("lineEditTimerInterval")->isEnabled());
    QVERIFY(window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"))->isEnabled());
    QVERIFY(combo("comboBoxIOGroup")->isEnabled());
    QVERIFY(MCU::instance()->isRunning());
    QVERIFY(tcpPort() != 0);

    BoardClient client;
    QVERIFY(client.connectTo(server()));
    // Repeats a 0x08 request until a state report comes back, because the engine ignores frames
    // that arrive before its start-up.
    QVERIFY(client.sendUntil(request(0x08, 0), [&] { return client.has(isStateReport); }));
    // Every reply on the wire is 17 bytes long and ends with a zero byte.
    for (const QByteArray &wire : client.raw) {
        QCOMPARE(wire.size(), 17);
        QCOMPARE(wire.at(16), '\0');
    }

    // The responder answers with six ';'-separated fields: a tag, a 17-character MAC with a fixed
    // prefix, an address, two masks and the responder's own port.
    const QString reply = queryResponder(Timeout);
    const QStringList fields = reply.split(QLatin1Char(';'));
    QCOMPARE(fields.size(), 6);
    QCOMPARE(fields.at(0), QStringLiteral("RESP:INFO"));
    QCOMPARE(fields.at(1).size(), 17);
    QVERIFY(fields.at(1).startsWith(QStringLiteral("02:DE:")));
    // The address field is the first local address, while the title below uses the chosen loopback
    // address.
    QCOMPARE(fields.at(2), MainWindow::localIPv4Addresses().first());
    QCOMPARE(fields.at(3), QStringLiteral("255.255.255.0"));
    QCOMPARE(fields.at(4), QStringLiteral("255.255.255.0"));
    QCOMPARE(fields.at(5), QString::number(responderPort));

    const QString ip = QStringLiteral("127.0.0.1");
    // Title and tray tooltip carry the same MAC and chosen IP; the tooltip separates them with
    // '\r'.
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network  MAC:%1  IP:%2  GW:255.255.255.0")
                                        .arg(fields.at(1), ip));
    QCOMPARE(window->systemTrayIcon()->toolTip(),
             QStringLiteral("BoardSim_Network\r  MAC:%1\r  IP:%2\r  GW:255.255.255.0").arg(fields.at(1), ip));
}

void TestMainWindow::outputRequestLightsLed()
{
    QVERIFY(openBoard());
    BoardClient client;
    QVERIFY(client.connectTo(server()));
    // All outputs off; 0x11 reports nothing when they already were, so a
    // state report request follows it.
    QVERIFY(client.sendUntil(request(0x11, 0, 0, 0) + request(0x08, 0), [&] {
        return client.has([](const Reply &r) { return isStateReport(r) && r.outputs == 0; });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(!window->outputLed(5)->state(), Timeout);
    // Clearing here means later has() calls only see replies to the next request.
    client.clear();

    // Lighting output 5 must bring a state report with an output word of only bit 5, value 32, and
    // light no other output LED.
    client.send(request(0x01, 0, 5));
    QTRY_VERIFY_WITH_TIMEOUT(window->outputLed(5)->state(), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(client.has([](const Reply &r) {
        return isStateReport(r) && r.outputs == (1u << 5);
    }),
                             Timeout);
    for (int n = 0; n < MainWindow::LineCount; ++n)
        QCOMPARE(window->outputLed(n)->state(), n == 5);

    // Request 0x02 on the same line turns the LED off again.
    client.send(request(0x02, 0, 5));
    QTRY_VERIFY_WITH_TIMEOUT(!window->outputLed(5)->state(), Timeout);
}

void TestMainWindow::inputClickIsReported()
{
    QVERIFY(openBoard());
    BoardClient client;
    QVERIFY(client.connectTo(server()));

    // (15, 15) is the centre of the 30-pixel lamp, so the click toggles the input.
    QTest::mouseClick(window->inputLed(3), Qt::LeftButton, {}, QPoint(15, 15));
    QVERIFY(window->inputLed(3)->state());
    // The engine picks up the click and reports an input word with only bit 3 set, value 8.
    QTRY_VERIFY_WITH_TIMEOUT(client.has([](const Reply &r) {
        return isStateReport(r) && r.inputs == (1u << 3);
    }),
                             Timeout);

    client.clear();
    QTest::mouseClick(window->inputLed(3), Qt::LeftButton, {}, QPoint(15, 15));
    QVERIFY(!window->inputLed(3)->state());
    QTRY_VERIFY_WITH_TIMEOUT(client.has([](const Reply &r) {
        return isStateReport(r) && r.inputs == 0;
    }),
                             Timeout);
}

void TestMainWindow::closeStopsEverythingAndKeepsLeds()
{
    QVERIFY(openBoard());
    BoardClient client;
    QVERIFY(client.connectTo(server()));
    QVERIFY(client.sendUntil(request(0x01, 0, 5), [&] { return window->outputLed(5)->state(); }));
    QTest::mouseClick(window->inputLed(3), Qt::LeftButton, {}, QPoint(15, 15));

    closeBoard();
    QCOMPARE(button()->text(), QStringLiteral("Open"));
    QVERIFY(combo("comboBoxCOM")->isEnabled());
    QVERIFY(lineEdit("lineEditPort")->isEnabled());
    QVERIFY(!lineEdit("lineEditTimerInterval")->isEnabled());
    QVERIFY(!combo("comboBoxIOGroup")->isEnabled());
    QVERIFY(!MCU::instance()->isRunning());
    QCOMPARE(tcpPort(), quint16(0));
    // Closing drops the connected client as well as stopping the server.
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, Timeout);
    // the responder has let go of its port
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress::LocalHost, responderPort));
    probe.close();
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QCOMPARE(window->systemTrayIcon()->toolTip(), QStringLiteral("BoardSim_Network"));

    // After 100 ms of events the LEDs still show their last states, so closing does not clear
    // them.
    QTest::qWait(100);
    QVERIFY(window->outputLed(5)->state());
    QVERIFY(window->inputLed(3)->state());
}

void TestMainWindow::reopenClearsLeds()
{
    QVERIFY(openBoard());
    {
        BoardClient client;
        QVERIFY(client.connectTo(server()));
        // Sets the output word to bits 5 and 9, value 0x220. Waiting for LED 9 alone is enough
        // because both bits arrive in one request.
        QVERIFY(client.sendUntil(request(0x11, 0, 0, (1u << 5) | (1u << 9)),
                                 [&] { return window->outputLed(9)->state(); }));
    }
    QTest::mouseClick(window->inputLed(3), Qt::LeftButton, {}, QPoint(15, 15));
    closeBoard();
    QTest::qWait(50);
    QVERIFY(window->outputLed(5)->state() && window->outputLed(9)->state());
    QVERIFY(window->inputLed(3)->state());

    // clicks while closed are stored, and the next opening clears them too
    QTest::mouseClick(window->inputLed(7), Qt::LeftButton, {}, QPoint(15, 15));
    QVERIFY(window->inputLed(7)->state());

    // Opening clears every LED, including the click made while closed, before the engine reports
    // anything.
    QVERIFY(openBoard());
    for (int n = 0; n < MainWindow::LineCount; ++n) {
        QVERIFY(!window->inputLed(n)->state());
        QVERIFY(!window->outputLed(n)->state());
    }
    // the engine's start-up report brings its surviving outputs back
    QTRY_VERIFY_WITH_TIMEOUT(window->outputLed(5)->state() && window->outputLed(9)->state(), Timeout);

    BoardClient client;
    QVERIFY(client.connectTo(server()));
    // After reopening, the engine reports inputs as zero.
    QVERIFY(client.sendUntil(request(0x08, 0), [&] {
        return client.has([](const Reply &r) { return isStateReport(r) && r.inputs == 0; });
    }));
    // Turns every output off again before the case ends.
    client.send(request(0x11, 0, 0, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!window->outputLed(5)->state(), Timeout);
}

void TestMainWindow::cycleInputTogglesInOrderAcrossReopen()
{
    auto *cycle = window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"));
    QVERIFY(openBoard());
    // One cycle step every 100 ms.
    lineEdit("lineEditTimerInterval")->setText(QStringLiteral("100"));
    QTest::mouseClick(cycle, Qt::LeftButton);
    QCOMPARE(cycle->styleSheet(), QStringLiteral("background-color: rgb(255, 0, 0);"));
    QTRY_VERIFY_WITH_TIMEOUT(litInputs() >= 2, Timeout);

    // closing stops the cycle and its red background
    closeBoard();
    QCOMPARE(cycle->styleSheet(), QString());
    // Waits 300 ms, about three steps, after closing. The lit count must not change afterwards,
    // which shows the cycle stopped.
    QTest::qWait(300);
    int first = -1;
    const int toggled = litInputs(&first);
    QVERIFY(toggled >= 2 && toggled < MainWindow::LineCount);
    QCOMPARE(first, 0);
    QTest::qWait(300);
    QCOMPARE(litInputs(), toggled);

    // reopening clears the lines and does not restart the cycle
    QVERIFY(openBoard());
    QCOMPARE(cycle->styleSheet(), QString());
    QCOMPARE(litInputs(), 0);

    // the next start goes on with the line after the last one toggled
    QTest::mouseClick(cycle, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window->inputLed(toggled)->state(), Timeout);
    for (int n = 0; n < toggled; ++n)
        QVERIFY2(!window->inputLed(n)->state(), qPrintable(QString::number(n)));

    BoardClient client;
    QVERIFY(client.connectTo(server()));
    QTRY_VERIFY_WITH_TIMEOUT(client.has([toggled](const Reply &r) {
        return isStateReport(r) && (r.inputs & (1u << toggled));
    }),
                             Timeout);

    // A second click on the cycle button stops the cycle and removes its red background.
    QTest::mouseClick(cycle, Qt::LeftButton);
    QCOMPARE(cycle->styleSheet(), QString());
    QTest::qWait(300);
    const int stopped = litInputs();
    QTest::qWait(300);
    QCOMPARE(litInputs(), stopped);
}

void TestMainWindow::cycleInputIgnoresBadInterval()
{
    auto *cycle = window->findChild<QPushButton *>(QStringLiteral("pushButtonCycleInput"));
    QVERIFY(openBoard());
    // not a number: 0 ms, a step on every pass of the event loop
    lineEdit("lineEditTimerInterval")->setText(QStringLiteral("fast"));
    QTest::mouseClick(cycle, Qt::LeftButton);
    QCOMPARE(cycle->styleSheet(), QStringLiteral("background-color: rgb(255, 0, 0);"));
    QTRY_VERIFY_WITH_TIMEOUT(litInputs() > 0, Timeout);
    QTest::mouseClick(cycle, Qt::LeftButton);
    QCOMPARE(cycle->styleSheet(), QString());
}

void TestMainWindow::portTextsThatMeanPortZero_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("not a number") << QStringLiteral("http");
    QTest::newRow("negative") << QStringLiteral("-1");
    // wider numbers wrap to 16 bits
    QTest::newRow("65536") << QStringLiteral("65536");
    // 131072 is twice 65536, so it wraps to 0 as well.
    QTest::newRow("131072") << QStringLiteral("131072");
}

void TestMainWindow::portTextsThatMeanPortZero()
{
    QFETCH(QString, text);
    QComboBox *addresses = combo("comboBoxCOM");
    addresses->setCurrentIndex(addresses->findText(QStringLiteral("127.0.0.1")));
    lineEdit("lineEditPort")->setText(text);
    QTest::mouseClick(button(), Qt::LeftButton);
    // port 0: the system picks a free one
    QVERIFY(window->isOpened());
    QVERIFY(tcpPort() != 0);
    // The port field keeps the text as typed and does not show the chosen port.
    QCOMPARE(lineEdit("lineEditPort")->text(), text);
}

void TestMainWindow::listenFailureLeavesBoardClosed()
{
    QTcpServer occupant;
    // Occupies a loopback port so that the window's listen on the same port fails.
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    QComboBox *addresses = combo("comboBoxCOM");
    addresses->setCurrentIndex(addresses->findText(QStringLiteral("127.0.0.1")));
    lineEdit("lineEditPort")->setText(QString::number(occupant.serverPort()));
    QTest::mouseClick(button(), Qt::LeftButton);

    QVERIFY(!window->isOpened());
    QCOMPARE(button()->text(), QStringLiteral("Open"));
    QVERIFY(combo("comboBoxCOM")->isEnabled());
    QVERIFY(lineEdit("lineEditPort")->isEnabled());
    QVERIFY(!lineEdit("lineEditTimerInterval")->isEnabled());
    QVERIFY(!MCU::instance()->isRunning());
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    // A failed listen leaves the responder unstarted as well.
    QCOMPARE(queryResponder(3000), QString());

    // and it still opens once the port is free
    lineEdit("lineEditPort")->setText(QStringLiteral("0"));
    QTest::mouseClick(button(), Qt::LeftButton);
    QVERIFY(window->isOpened());
}

// Calls the window's handlers through the MCU signals directly, without opening the board.
void TestMainWindow::reportsOutsideTheGroupAreIgnored()
{
    MCU *mcu = MCU::instance();
    window->inputLed(3)->setState(false);
    QTest::mouseClick(window->inputLed(3), Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(emit mcu->GetInBitLevel(0, 3), true);
    QCOMPARE(emit mcu->GetInBitLevel(1, 3), false);
    QCOMPARE(emit mcu->GetInBitLevel(0, 35), false);
    QCOMPARE(emit mcu->GetInBitLevel(255, 255), false);

    emit mcu->SetOutBitLevel(0, 6, false);
    emit mcu->SetOutBitLevel(1, 7, false);
    emit mcu->SetOutBitLevel(0, 32, false);
    emit mcu->SetOutBitLevel(0, 200, false);
    emit mcu->SetOutBitLevel(255, 255, false);
    QTRY_VERIFY_WITH_TIMEOUT(window->outputLed(6)->state(), Timeout);
    // The extra wait lets any late calls arrive before checking that only LED 6 is lit.
    QTest::qWait(100);
    for (int n = 0; n < MainWindow::LineCount; ++n)
        QCOMPARE(window->outputLed(n)->state(), n == 6);
}

void TestMainWindow::languageSwitchWhileOpen()
{
    QVERIFY(openBoard());
    const QString openTitle = window->windowTitle();
    const QString openTip = window->systemTrayIcon()->toolTip();
    QVERIFY(openTitle.contains(QStringLiteral("  MAC:")));

    QSignalSpy titles(window.get(), &QWidget::windowTitleChanged);
    combo("comboBoxLan")->setCurrentIndex(1);
    // Switching language retranslates texts and saves the choice as 1. The title drops MAC and IP
    // while the tooltip keeps them.
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(false)->text(), QStringLiteral("无信号"), Timeout);
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QCOMPARE(window->systemTrayIcon()->toolTip(), openTip);
    QCOMPARE(button()->text(), QStringLiteral("关闭"));
    // The port text stays "0" after retranslation.
    QCOMPARE(lineEdit("lineEditPort")->text(), QStringLiteral("0"));
    QCOMPARE(QSettings(QStringLiteral("Tarnwell"), QStringLiteral("BoardSim_Network"))
                 .value(QStringLiteral("language"))
                 .toInt(),
             1);

    closeBoard();
    QCOMPARE(button()->text(), QStringLiteral("打开"));
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QVERIFY(openBoard());
    // Reopening restores the full title, the same as in English.
    QCOMPARE(window->windowTitle(), openTitle);

    combo("comboBoxLan")->setCurrentIndex(0);
    QTRY_COMPARE_WITH_TIMEOUT(window->legendLed(false)->text(), QStringLiteral("No signal"), Timeout);
    QCOMPARE(button()->text(), QStringLiteral("Close"));
    QCOMPARE(window->windowTitle(), QStringLiteral("BoardSim_Network"));
    QCOMPARE(window->systemTrayIcon()->toolTip(), openTip);
}

void TestMainWindow::trayIconBlinksWhileOpen()
{
    const QImage idle = resourceImage("BoardSim.ico");
    const QImage lit = resourceImage("icoI.ico");
    const QImage dark = resourceImage("icoO.ico");
    QVERIFY(!idle.isNull() && !lit.isNull() && !dark.isNull());
    // The three images must differ so the blink phases can be told apart.
    QVERIFY(lit != dark && lit != idle);
    QSystemTrayIcon *tray = window->systemTrayIcon();
    QCOMPARE(iconImage(tray->icon()), idle);

    QVERIFY(openBoard());
    // While open, the tray icon alternates between lit and dark. Closing restores the idle icon,
    // which stays idle 700 ms later because the blinking has stopped.
    QTRY_COMPARE_WITH_TIMEOUT(iconImage(tray->icon()), lit, Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(iconImage(tray->icon()), dark, Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(iconImage(tray->icon()), lit, Timeout);

    closeBoard();
    QCOMPARE(iconImage(tray->icon()), idle);
    QTest::qWait(700);
    QCOMPARE(iconImage(tray->icon()), idle);
}

void TestMainWindow::replyBytesAreCopiedAtEmission()
{
    QVERIFY(openBoard());
    BoardClient client;
    QVERIFY(client.connectTo(server()));
    // Waits for pending replies to arrive, then clears raw, so only the next emission is looked
    // at.
    QTest::qWait(50);
    client.raw.clear();

    unsigned char buffer[17];
    memset(buffer, 0xAB, sizeof buffer);
    // SendBuf gets a pointer. Overwriting the buffer right after emitting must not change what the
    // client receives, so the bytes are copied at emission.
    emit MCU::instance()->SendBuf(buffer, 17);
    memset(buffer, 0xCD, sizeof buffer);
    QTRY_VERIFY_WITH_TIMEOUT(client.raw.contains(QByteArray(17, char(0xAB))), Timeout);
    QVERIFY(!client.raw.contains(QByteArray(17, char(0xCD))));
}

void TestMainWindow::destroyingOpenWindowStopsEngine()
{
    QVERIFY(openBoard());
    // the engine samples inputs through the window all the time
    QTest::mouseClick(window->inputLed(1), Qt::LeftButton, {}, QPoint(15, 15));
    QTest::qWait(50);
    // Destroying the window while open must stop the engine; cleanup() then checks this again.
    window.reset();
    QVERIFY(!MCU::instance()->isRunning());
}

BOARDSIM_LOOPBACK_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
