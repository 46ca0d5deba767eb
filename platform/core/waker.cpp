/*
 * Wraps a nonblocking eventfd: wake adds 1 to its counter, isWoken polls it without blocking, and
 * clear reads the counter back to zero, so one clear undoes any number of wakes.
 */
#include "platform/core/waker.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

Waker::Waker()
    : eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Waker::~Waker()
{
    if (eventFd >= 0)
        ::close(eventFd);
}

void Waker::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

bool Waker::isWoken() const
{
    pollfd p{eventFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void Waker::clear()
{
    std::uint64_t value;
    // Reading an eventfd without EFD_SEMAPHORE resets the whole count; with nothing pending the
    // read fails with EAGAIN, and that is ignored.
    [[maybe_unused]] ssize_t n = ::read(eventFd, &value, sizeof value);
}
