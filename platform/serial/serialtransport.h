#pragma once

#include "platform/core/transport.h"

#include <string>

class SerialLock;

// A card on a serial port at 115200 baud, 8N1, no flow control. The port is
// locked for as long as the card is open, also while the device is away.
class SerialTransport : public Transport
{
public:
    // address: a port name as Qt lists it ("ttyUSB0") or a device path.
    // Null when the port is held by another process or the name is empty.
    static std::unique_ptr<SerialTransport> fromAddress(const std::string &address);
    ~SerialTransport() override;

    std::unique_ptr<Connection> connect(const Waker &waker) override;
    // A card that has gone quiet behind a line that stays open (power gone,
    // cable pulled on a plain UART) is taken as away, as on the network.
    int silenceLimitMs() const override { return 6000; }

    // "ttyUSB0" for "/dev/ttyUSB0"; other paths keep their full text.
    static std::string portNameOf(const std::string &address);
    static std::string devicePathOf(const std::string &address);
    // The device path: "ttyUSB0" and "/dev/ttyUSB0" are one port. Links to a
    // device are not followed.
    static std::string addressKey(const std::string &address);

private:
    SerialTransport() = default;

    std::string devicePath;
    std::unique_ptr<SerialLock> lock;
};
