/*
 * Runs the simulated engine with its TcpServer in a dedicated thread, reached only through the
 * anchor object moved there; inBoardThread blocks until each call has run in that thread. The
 * engine's input queries read an atomic word the test sets, and its output reports update an
 * atomic word, per-line edge counts and millisecond stamps. The destructor stops the engine and
 * drops its connections before deleting the server in its thread and joining it.
 */
#include "tests/support/virtualboard.h"

#include "boardsim/mcu/mcu.h"
#include "boardsim/net/tcpserver.h"

#include <QTcpServer>

VirtualBoard::VirtualBoard()
{
    MCU *mcu = MCU::instance();
    thread.start();
    anchor = new QObject;
    // The anchor must live in the thread before inBoardThread is first used, since queued calls
    // run in the anchor's thread.
    anchor->moveToThread(&thread);
    inBoardThread([this, mcu] {
        server = new TcpServer;
        // Direct: the calling thread of the test may be blocked in the library.
        QObject::connect(server, &TcpServer::dataReceived, mcu, &MCU::ReciveData, Qt::DirectConnection);
        server->setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
        TcpServer *s = server;
        mcu->forwardReplies(server, [s](const QByteArray &reply) { s->sendToClients(reply); });
    });
    QObject::connect(
        mcu, &MCU::GetInBitLevel, &context,
        [this](uchar group, uchar line) { return group == 0 && line < 32 && ((inputWord.load() >> line) & 1u); },
        Qt::DirectConnection);
    QObject::connect(
        mcu, &MCU::SetOutBitLevel, &context,
        [this](uchar group, uchar line, bool high) {
            if (group != 0 || line >= 32)
                return;
            const std::uint32_t mask = 1u << line;
            // A high level clears the bit, so a low line reads as on.
            const std::uint32_t before = high ? outputWord.fetch_and(~mask) : outputWord.fetch_or(mask);
            // Counts only real changes: with the bit at 0 and high false, the bit is set, before
            // holds 0, and 0 == false records an edge.
            if (((before & mask) != 0) == high) {
                // Called in the engine's thread, where its state may be read.
                (high ? offMs : onMs)[line] = MCU::engineState().msCount;
                ++edgeCount[line];
            }
        },
        Qt::DirectConnection);
    mcu->start();
}

VirtualBoard::~VirtualBoard()
{
    // Stopping first means no engine callback reaches members being torn down.
    MCU::instance()->stop();
    QObject::disconnect(MCU::instance(), nullptr, &context, nullptr);
    inBoardThread([this] {
        delete server;
        server = nullptr;
    });
    thread.quit();
    thread.wait();
    delete anchor;
}

bool VirtualBoard::listen(quint16 port)
{
    bool ok = false;
    inBoardThread([&] {
        ok = server->start(QStringLiteral("127.0.0.1"), port, 30);
        auto *listener = server->findChild<QTcpServer *>();
        // The port comes from the server's QTcpServer child, so port 0 reports the one the system
        // picked.
        listenPort = ok && listener ? listener->serverPort() : 0;
    });
    return ok;
}

void VirtualBoard::stopListening()
{
    inBoardThread([this] { server->stop(); });
}

std::string VirtualBoard::address() const
{
    return "127.0.0.1:" + std::to_string(listenPort);
}

void VirtualBoard::startEngine()
{
    MCU::instance()->start();
}

void VirtualBoard::stopEngine()
{
    MCU::instance()->stop();
}

void VirtualBoard::setInput(unsigned line, bool on)
{
    if (on)
        inputWord.fetch_or(1u << line);
    else
        inputWord.fetch_and(~(1u << line));
}

void VirtualBoard::inBoardThread(const std::function<void()> &f)
{
    // Blocks the caller until f has run, so it must not be called from the board thread itself.
    QMetaObject::invokeMethod(anchor, f, Qt::BlockingQueuedConnection);
}
