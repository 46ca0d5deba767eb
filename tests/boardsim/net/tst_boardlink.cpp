/*
 * Runs the shared BoardConformance cases against the virtual board. main hands BoardConformance a
 * factory for VirtualBoardTarget, which joins a loopback TcpServer to the MCU singleton. The
 * target keeps 32 input levels for the engine to read and 32 output levels that the engine sets.
 * It also records the highest receive backlog seen whenever bytes arrive.
 */
#include "boardsim/mcu/mcu.h"
#include "boardsim/net/tcpserver.h"
#include "tests/support/boardconformance.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>

// The board protocol cases against TcpServer and the engine wired the way
// the virtual board's window wires them: received bytes into ReciveData,
// input levels answered directly in the engine thread, output levels queued
// to this thread, replies forwarded as copies to sendToClients.

namespace {

class VirtualBoardTarget : public QObject, public BoardTarget
{
public:
    // The engine singleton outlives this target, and its lambdas capture this, so every connection
    // made to it in open is dropped here before the target goes away.
    ~VirtualBoardTarget() override
    {
        server->stop();
        MCU::instance()->stop();
        QObject::disconnect(inputConnection);
        QObject::disconnect(outputConnection);
        QObject::disconnect(receiveConnection);
        QObject::disconnect(peakConnection);
    }

    bool open() override
    {
        for (auto &level : inputs)
            level = false;
        outputHigh.fill(true);
        MCU *mcu = MCU::instance();
        receiveConnection = connect(server.get(), &TcpServer::dataReceived, mcu, &MCU::ReciveData);
        // Samples the engine's backlog after each arrival; backlogPeak reports the largest value
        // so it can be compared with backlogBound.
        peakConnection = connect(server.get(), &TcpServer::dataReceived, this,
                                 [this] { peak = std::max(peak, qint64(MCU::receiveBacklog())); });
        server->setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
        inputConnection = connect(
            mcu, &MCU::GetInBitLevel, this, [this](uchar, uchar nBit) { return inputs[nBit % 32].load(); },
            Qt::DirectConnection);
        outputConnection = connect(mcu, &MCU::SetOutBitLevel, this,
                                   [this](uchar, uchar nBit, bool bH) { outputHigh[nBit % 32] = bH; });
        TcpServer *tcp = server.get();
        // With the server as context, this forwarding ends when the server is destroyed.
        mcu->forwardReplies(tcp, [tcp](const QByteArray &reply) { tcp->sendToClients(reply); });
        // Port 0 lets the system pick a free port, which port() reads back from the server's
        // QTcpServer child.
        return server->start(QStringLiteral("127.0.0.1"), 0, 30);
    }

    bool startEngine() override
    {
        MCU::instance()->start();
        return true;
    }

    quint16 port() const override { return server->findChild<QTcpServer *>()->serverPort(); }

    bool waitForHosts(int count) override
    {
        return QTest::qWaitFor([&] { return connected.count() >= count; }, 5000);
    }

    void setInput(int line, bool on) override { inputs[std::size_t(line)] = on; }
    // Outputs are active low: a line is on when its level is low, and open starts all levels high,
    // that is off.
    bool outputOn(int line) override { return !outputHigh[std::size_t(line)]; }
    qint64 backlogPeak() const override { return peak; }
    qint64 backlogBound() const override { return qint64(MCU::ReceiveBacklogLimit); }

private:
    std::unique_ptr<TcpServer> server = std::make_unique<TcpServer>();
    QSignalSpy connected{server.get(), &TcpServer::clientConnected};
    std::array<std::atomic<bool>, 32> inputs{};
    std::array<bool, 32> outputHigh{};
    qint64 peak = 0;
    QMetaObject::Connection inputConnection, outputConnection, receiveConnection, peakConnection;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BoardConformance test([] { return std::make_unique<VirtualBoardTarget>(); });
    return QTest::qExec(&test, argc, argv);
}
