/*
 * Turns a serial port address into a transport that holds a lock on that port, then opens the port
 * as a raw 115200-baud 8N1 line. fromAddress normalises the address through addressKey and
 * devicePathOf, takes the lock under the name from portNameOf, and keeps both. connect later opens
 * the stored path, so the lock is already held before the first connection and stays held between
 * connections.
 */
#include "platform/serial/serialtransport.h"

#include "platform/core/connection.h"
#include "platform/serial/seriallock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::string SerialTransport::portNameOf(const std::string &address)
{
    static const std::string dev = "/dev/";
    // Only a leading "/dev/" is stripped: "/dev/pts/0" gives "pts/0", while "/tmp/ttyS0" stays
    // whole.
    if (address.compare(0, dev.size(), dev) == 0)
        return address.substr(dev.size());
    return address;
}

std::string SerialTransport::devicePathOf(const std::string &address)
{
    // As Qt reads a port name: a path only when it starts like one, so that
    // "pts/0" from the list of ports is /dev/pts/0.
    const auto startsWith = [&address](const char *prefix) { return address.rfind(prefix, 0) == 0; };
    if (startsWith("/") || startsWith("./") || startsWith("../"))
        return address;
    return "/dev/" + address;
}

std::string SerialTransport::addressKey(const std::string &address)
{
    // An empty address, or one ending in "/", names no port and gives an empty key, which
    // fromAddress turns into null.
    if (address.empty() || address.back() == '/')
        return std::string();
    return devicePathOf(address);
}

std::unique_ptr<SerialTransport> SerialTransport::fromAddress(const std::string &address)
{
    std::string path = addressKey(address);
    if (path.empty())
        return nullptr;
    auto t = std::unique_ptr<SerialTransport>(new SerialTransport);
    t->devicePath = std::move(path);
    // The lock is keyed by the port name and not the path, so "ttyUSB0" and "/dev/ttyUSB0" both
    // lock "ttyUSB0".
    t->lock = SerialLock::acquire(portNameOf(address));
    if (!t->lock)
        return nullptr;
    return t;
}

SerialTransport::~SerialTransport() = default;

std::unique_ptr<Connection> SerialTransport::connect(const Waker &)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting on modem lines.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto connection = std::make_unique<Connection>(fd, Connection::Kind::Tty);
    // TIOCEXCL refuses further opens of the tty and flock adds an advisory lock on top; if either
    // fails, the new connection is dropped and null returned.
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return nullptr;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return nullptr;
    ::cfmakeraw(&tio);
    // CSIZE is cleared before CS8 is set, and parity, two stop bits and RTS/CTS are cleared,
    // giving 8N1 with no hardware flow control; CLOCAL makes the line ignore modem status.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME at 0, read returns at once with whatever is buffered, in line with the
    // non-blocking open.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return nullptr;
    ::tcflush(fd, TCIOFLUSH);
    return connection;
}
