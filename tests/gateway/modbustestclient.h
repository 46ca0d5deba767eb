#pragma once

#include <QByteArray>

#include <modbus.h>

// "01 0000 0008" as bytes.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A libmodbus client on the server's port: it frames the requests and
// reads the replies, so the test writes only the function and its fields.
class ModbusTestClient
{
public:
    explicit ModbusTestClient(quint16 port)
        : ctx(modbus_new_tcp("127.0.0.1", port))
    {
        // Only catches a hang.
        modbus_set_response_timeout(ctx, 30, 0);
        connected = modbus_connect(ctx) == 0;
    }
    ~ModbusTestClient()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }

    // Sends pdu (function and fields) to unit; returns the exception code,
    // 0 with the reply's PDU in reply, or -1 when no reply came.
    int request(int unit, const QByteArray &pdu, QByteArray *reply = nullptr)
    {
        const QByteArray raw = char(unit) + pdu;
        if (modbus_send_raw_request(ctx, reinterpret_cast<const std::uint8_t *>(raw.constData()), raw.size()) < 0)
            return -1;
        std::uint8_t response[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx, response);
        if (n < 0)
            return -1;
        const int header = modbus_get_header_length(ctx);
        if (response[header] & 0x80)
            return response[header + 1];
        if (reply)
            *reply = QByteArray(reinterpret_cast<const char *>(response) + header, n - header);
        return 0;
    }

    modbus_t *ctx;
    bool connected = false;
};
