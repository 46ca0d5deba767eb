#pragma once

// The servers the benchmarks compare against: a libmodbus TCP server and the
// virtual board's TcpServer and engine, wired as the board window wires them.

#include "boardsim/mcu/mcu.h"
#include "boardsim/net/tcpserver.h"

#include <QTcpServer>

#include <modbus.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

// A libmodbus TCP server on 127.0.0.1 with a system-chosen port, serving one
// client until it disconnects.
class ModbusServer
{
public:
    ModbusServer()
    {
        context = modbus_new_tcp("127.0.0.1", 0);
        mapping = modbus_mapping_new(64, 0, 0, 0);
        listener = modbus_tcp_listen(context, 1);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    ~ModbusServer()
    {
        thread.join();
        ::close(listener);
        modbus_mapping_free(mapping);
        modbus_free(context);
    }

    quint16 port = 0;

private:
    void serve()
    {
        int s = listener;
        if (modbus_tcp_accept(context, &s) < 0)
            return;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(context, query);
            if (n > 0)
                modbus_reply(context, query, n, mapping);
            else if (n < 0)
                break;
        }
        modbus_close(context);
    }

    modbus_t *context = nullptr;
    modbus_mapping_t *mapping = nullptr;
    int listener = -1;
    std::thread thread;
};

// Starts the board's TcpServer on 127.0.0.1 with a system-chosen port and
// the engine behind it; the port, or 0 if it cannot listen. Serves from the
// calling thread's event loop.
inline quint16 startBoardNet(TcpServer &server)
{
    MCU *mcu = MCU::instance();
    QObject::connect(&server, &TcpServer::dataReceived, mcu, &MCU::ReciveData);
    server.setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
    QObject::connect(
        mcu, &MCU::GetInBitLevel, &server, [](uchar, uchar) { return false; }, Qt::DirectConnection);
    QObject::connect(mcu, &MCU::SetOutBitLevel, &server, [](uchar, uchar, bool) {});
    mcu->forwardReplies(&server, [&server](const QByteArray &reply) { server.sendToClients(reply); });
    if (!server.start(QStringLiteral("127.0.0.1"), 0, 30))
        return 0;
    const quint16 port = server.findChild<QTcpServer *>()->serverPort();
    mcu->start();
    return port;
}

inline void stopBoardNet(TcpServer &server)
{
    server.stop();
    MCU::instance()->stop();
}
