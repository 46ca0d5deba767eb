// Draws the board panel's window into a PNG for the documentation and for a
// look by eye: the home page, or a card's tab (network build: against the
// virtual board's engine and TCP server in this process; PCIe build: the
// library's emulated card 0).
// "search" draws the whole screen while a search's progress dialog is up.
//   boardpanel_screenshot_<build> <out.png> home|card|search [zh]
#include "criticalbox.h"
#include "gqtranslatormanager.h"
#include "keldaboard.h"
#include "mainwindow.h"
#include "messagebox.h"

#if defined(KELDA_BUILD_NET)
#include "mcu.h"
#include "tcpserver.h"
#include <QTcpServer>
#include <QThread>
#endif

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const bool card = args.at(2) == QLatin1String("card");
    GQTranslatorManager::instance()->setLanguage(args.value(3) == QLatin1String("zh") ? 0 : 1);
    setMessageBoxHandler([](MessageBoxKind, const QString &title, const QString &text) { qWarning() << title << text; });
    setCriticalBoxHandler([](const QString &title, const QString &text) { qWarning() << title << text; });

    MainWindow window;
    window.show();
    QTest::qWait(600);

#if defined(KELDA_BUILD_NET)
    QThread boardThread;
    TcpServer *server = nullptr;
    if (card) {
        server = new TcpServer;
        server->moveToThread(&boardThread);
        boardThread.start();
        MCU *mcu = MCU::instance();
        QObject::connect(server, &TcpServer::dataReceived, mcu, &MCU::ReciveData, Qt::DirectConnection);
        mcu->forwardReplies(server, [server](const QByteArray &reply) { server->sendToClients(reply); });
        // Some inputs on, so both LED states show.
        QObject::connect(mcu, &MCU::GetInBitLevel, mcu, [](uchar, uchar bit) { return bit % 3 == 0; },
                         Qt::DirectConnection);
        QTcpServer probe;
        probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
        const quint16 port = probe.serverPort();
        probe.close();
        QMetaObject::invokeMethod(server, [server, port] { server->start(QStringLiteral("127.0.0.1"), port, 30); },
                                  Qt::BlockingQueuedConnection);
        mcu->start();
        window.findChild<QComboBox *>(QStringLiteral("comboBoxIP"))->setEditText(QStringLiteral("127.0.0.1"));
        window.findChild<QLineEdit *>(QStringLiteral("lineEditPort"))->setText(QString::number(port));
    }
#elif defined(KELDA_BUILD_PCIE)
    if (card)
        window.findChild<QComboBox *>(QStringLiteral("comboBoxBoardNo"))->setCurrentIndex(0);
#endif
    if (card) {
        window.findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
        QTest::qWait(500);
        for (unsigned short bit : {1, 5, 6, 12, 30})
            iolb_write_outbit(0, bit, 1);
        QTest::qWait(1500);
    }
    if (args.at(2) == QLatin1String("search")) {
        window.findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
        QTest::qWait(400);
        const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(args.at(1));
        QTest::qWait(1500);
        return saved ? 0 : 1;
    }
    const bool saved = window.grab().save(args.at(1));
#if defined(KELDA_BUILD_NET)
    if (server) {
        window.close();
        QMetaObject::invokeMethod(server, [server] { server->stop(); }, Qt::BlockingQueuedConnection);
        MCU::instance()->stop();
        boardThread.quit();
        boardThread.wait();
    }
#endif
    return saved ? 0 : 1;
}
