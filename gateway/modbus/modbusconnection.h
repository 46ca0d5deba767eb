#pragma once

#include "gateway/modbus/modbushandler.h"

#include <QString>

#include <cstdint>

// One client's connection: a libmodbus context on the client's socket and
// the handler's scratch space, used by one thread only (libmodbus contexts
// are not thread-safe, so none is shared).
class ModbusConnection
{
public:
    // origin names the client in the log of its writes. The socket stays
    // open when the connection goes; its owner closes it.
    ModbusConnection(ModbusHandler &handler, int fd, QString origin);
    ~ModbusConnection();
    ModbusConnection(const ModbusConnection &) = delete;
    ModbusConnection &operator=(const ModbusConnection &) = delete;

    // Receives one request and answers it: the exception code sent, 0 for a
    // normal reply, -1 once the connection has ended (reason() says why).
    int serveOne();

    std::uint64_t requests() const { return received; }
    QString reason() const { return ended; }

private:
    bool skipRest(const std::uint8_t *request, int received);

    ModbusHandler &handler;
    const int fd;
    const QString origin;
    modbus_t *ctx;
    ModbusHandler::Scratch scratch;
    std::uint64_t received = 0;
    QString ended;
};
