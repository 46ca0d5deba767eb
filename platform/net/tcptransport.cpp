/*
 * Parses an address into a socket address once. Each connect then makes a nonblocking TCP socket
 * and waits for the connect to finish, for the time-out or for a wake.
 */
#include "platform/net/tcptransport.h"

#include "platform/core/connection.h"
#include "platform/core/waker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::unique_ptr<TcpTransport> TcpTransport::fromAddress(const std::string &address)
{
    // The last colon splits host from port, so the colons inside a bracketed IPv6 host stay with
    // the host; "[::1]:8000" gives host "[::1]" and port 8000.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size())
        return nullptr;
    std::string host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    // Digits only and at most five of them, so strtol cannot overflow; the range check then
    // rejects 0 and values above 65535, such as 99999.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5)
        return nullptr;
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port < 1 || port > 65535)
        return nullptr;

    auto t = std::unique_ptr<TcpTransport>(new TcpTransport);
    // Brackets mark an IPv6 host; without them only a numeric IPv4 address is accepted, and host
    // names are never resolved.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&t->peer);
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
            return nullptr;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(std::uint16_t(port));
        t->peerLength = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&t->peer);
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
            return nullptr;
        a->sin_family = AF_INET;
        a->sin_port = htons(std::uint16_t(port));
        t->peerLength = sizeof *a;
    }
    return t;
}

std::unique_ptr<Connection> TcpTransport::connect(const Waker &waker)
{
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Owning the descriptor from here on closes it on every failure return below.
    auto connection = std::make_unique<Connection>(fd, Connection::Kind::Socket);
    // Requests are small and every one waits for its answer.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // A nonblocking connect normally fails with EINPROGRESS; completion then shows as writability.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), peerLength) == 0)
        return connection;
    if (errno != EINPROGRESS)
        return nullptr;
    pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
    int r;
    do {
        // EINTR restarts the poll with the full ConnectTimeoutMs again.
        r = ::poll(p, 2, ConnectTimeoutMs);
    } while (r < 0 && errno == EINTR);
    // A wake of the waker, a time-out or a poll error all give null; POLLERR or POLLHUP go on to
    // SO_ERROR, which says whether the connect failed.
    if (r <= 0 || !(p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
        return nullptr;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return nullptr;
    return connection;
}
