// The network build's card for the screenshot: the virtual board's engine and
// TCP server in this process, on loopback.
#include "tests/boardpanel/app/screenshot.h"

#include "boardpanel/app/mainwindow.h"
#include "boardsim/mcu/mcu.h"
#include "boardsim/net/tcpserver.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTcpServer>
#include <QThread>

std::function<void()> prepareCard(MainWindow &window)
{
    // The server lives on a thread of its own, so the library's blocking open on the GUI thread
    // can still be answered; the returned teardown ends and deletes this thread.
    auto *boardThread = new QThread;
    auto *server = new TcpServer;
    server->moveToThread(boardThread);
    boardThread->start();
    MCU *mcu = MCU::instance();
    // Direct, so the engine is fed received data only from the server's thread.
    QObject::connect(server, &TcpServer::dataReceived, mcu, &MCU::ReciveData, Qt::DirectConnection);
    mcu->forwardReplies(server, [server](const QByteArray &reply) { server->sendToClients(reply); });
    // Some inputs on, so both LED states show.
    QObject::connect(
        mcu, &MCU::GetInBitLevel, mcu, [](uchar, uchar bit) { return bit % 3 == 0; },
        Qt::DirectConnection);
    // Asks the system for a free loopback port, then releases it so the server can bind it.
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    // Blocking, so the server is listening before the window is pointed at the port.
    QMetaObject::invokeMethod(
        server, [server, port] { server->start(QStringLiteral("127.0.0.1"), port, 30); },
        Qt::BlockingQueuedConnection);
    mcu->start();
    window.findChild<QComboBox *>(QStringLiteral("comboBoxIP"))->setEditText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->setText(QString::number(port));

    // Closes the window before the server stops, then stops the engine and ends the board thread.
    return [&window, server, boardThread] {
        window.close();
        QMetaObject::invokeMethod(
            server, [server] { server->stop(); }, Qt::BlockingQueuedConnection);
        MCU::instance()->stop();
        boardThread->quit();
        boardThread->wait();
        delete boardThread;
    };
}
