/*
 * Wraps one nonblocking descriptor with a write loop bounded by a deadline and a single
 * poll-and-read step that a Waker can interrupt. Sockets are written with send() and serial
 * devices with write().
 */
#include "platform/core/connection.h"

#include "platform/core/waker.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Connection::Connection(int fd, Kind kind)
    : fd(fd)
    , kind(kind)
{
}

Connection::~Connection()
{
    if (fd >= 0)
        ::close(fd);
}

bool Connection::send(const std::uint8_t *data, std::size_t size, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so partial writes and poll wake-ups all share the one timeoutMs
    // budget; with timeoutMs 0 only writes that need no wait succeed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL: a peer that went away must not kill the host program.
        const ssize_t n = kind == Kind::Socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                               : ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write, or a full buffer (EAGAIN), falls through to waiting for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        // An interrupted poll just loops back and tries the write again.
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
        // POLLHUP alone does not end the loop; the next write attempt decides.
        if (p.revents & (POLLERR | POLLNVAL))
            return false;
    }
    return true;
}

long Connection::receive(std::uint8_t *buffer, std::size_t capacity, int timeoutMs, const Waker &waker)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int r = ::poll(p, 2, timeoutMs);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    // Only events on the connection lead to a read; a wake alone returns 0 and leaves the waker
    // set.
    if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        return 0;
    if (p[0].revents & POLLNVAL)
        return -1;
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0)
        return n;
    // A readiness report with nothing to read counts as 0, unless the device also reported a
    // hang-up or an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return (p[0].revents & (POLLHUP | POLLERR)) ? -1 : 0;
    // End of stream: the peer closed, or the serial device went away.
    return -1;
}
