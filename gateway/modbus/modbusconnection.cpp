#include "gateway/modbus/modbusconnection.h"

#include <cerrno>

#include <modbus.h>

#include <poll.h>
#include <sys/socket.h>

ModbusConnection::ModbusConnection(ModbusHandler &handler, int fd, QString origin)
    : handler(handler)
    , fd(fd)
    , origin(std::move(origin))
    // The context only frames and replies: it never connects.
    , ctx(modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT))
{
    modbus_set_socket(ctx, fd);
}

ModbusConnection::~ModbusConnection()
{
    modbus_free(ctx);
}

int ModbusConnection::serveOne()
{
    if (!ended.isEmpty())
        return -1;
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive(ctx, request);
    if (n < 0) {
        ended = errno == ECONNRESET ? QStringLiteral("closed") : QString::fromUtf8(modbus_strerror(errno));
        return -1;
    }
    if (n == 0)
        return serveOne();
    ++received;
    if (!skipRest(request, n)) {
        ended = QStringLiteral("request cut short");
        return -1;
    }
    const int code = handler.handle(ctx, request, n, scratch, origin);
    if (code < 0) {
        const int function = request[modbus_get_header_length(ctx)];
        ended = function == 0 || function >= 0x80 ? QStringLiteral("function code %1 is no request").arg(function)
                                                  : QStringLiteral("reply not sent");
    }
    return code;
}

// libmodbus knows the length of the functions it serves only: of any other
// it reads the function code and stops. The header tells how long the
// request really is; the rest is read and dropped here, so that the next
// request starts where it should. False when it never came.
bool ModbusConnection::skipRest(const std::uint8_t *request, int length)
{
    const int announced = 6 + (request[4] << 8 | request[5]);
    if (announced <= length || announced > MODBUS_TCP_MAX_ADU_LENGTH)
        return true;
    std::uint8_t rest[MODBUS_TCP_MAX_ADU_LENGTH];
    int left = announced - length;
    while (left > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return false;
        const ssize_t got = ::recv(fd, rest, std::size_t(left), 0);
        if (got <= 0)
            return false;
        left -= int(got);
    }
    return true;
}
