#pragma once

// A host of keldasim's cards on plain loopback sockets, for hosts that write
// from one thread and read from another, or take nothing at all.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A receive buffer set before the connection keeps the kernel from holding
// much on the host's behalf. Without blocking, the connection may still be
// on its way when this returns.
inline int connectTo(quint16 port, int receiveBuffer = 0, bool blocking = true)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// The connection as keldasim's log names its peer.
inline QString peerName(int fd)
{
    return QStringLiteral("127.0.0.1:%1").arg(localPort(fd));
}

inline bool sendAll(int fd, const QByteArray &bytes)
{
    for (int at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + at, std::size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += int(n);
    }
    return true;
}
