#pragma once

#include "gateway/hub/cardhub.h"
#include "gateway/modbus/clientfilter.h"
#include "gateway/modbus/modbushandler.h"

#include <QString>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// Modbus TCP for the hub's cards. One thread accepts; each client has a
// thread and a connection (a libmodbus context) of its own, and waits only
// for its own requests: a client whose write waits for a slow card holds up no other
// client, and reads never wait for a card at all.
class ModbusServer
{
public:
    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        quint16 port = 502;
        ClientFilter allow = ClientFilter::loopback();
        int maxClients = 256;
    };

    ModbusServer(CardHub &hub, Options options, CardHub::LogSink log);
    ~ModbusServer(); // stop()
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Binds and listens; false with error set when the address cannot be had.
    bool listen(QString &error);
    // The port listened on (the one the system chose for port 0).
    quint16 port() const { return boundPort; }
    void start();
    // Closes the listener and every client, and waits for their threads.
    void stop();

    ModbusHandler::Counters counters() const { return handler.counters(); }
    int clientCount() const;

private:
    struct Client
    {
        int fd = -1;
        QString peer; // "127.0.0.1:40112"
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve(Client &client);
    // Joins and closes the clients whose threads have ended.
    void reap(bool all);
    void log(const LogEvent &event) const;

    const Options options;
    const CardHub::LogSink logSink;
    ModbusHandler handler;
    int listenFd = -1;
    int wakeFd = -1;
    quint16 boundPort = 0;
    std::thread acceptThread;

    mutable std::mutex clientsMutex;
    std::list<std::unique_ptr<Client>> clients;
};
