/*
 * Blocks SIGINT and SIGTERM and reads them from a signalfd on a thread that start() launches. An
 * eventfd lets finish() wake that thread and join it. The first signal read is stored in
 * stopSignal, onStop runs on the watching thread, and then the thread ends.
 */
#include "keldactl/stopsignals.h"

#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

StopSignals::StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // signalfd only delivers signals that are blocked, so the mask is set before the descriptor is
    // made.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    quitFd = ::eventfd(0, EFD_CLOEXEC);
}

StopSignals::~StopSignals()
{
    finish();
    // The signals stay blocked: one that comes now changes nothing any more.
    if (signalFd >= 0)
        ::close(signalFd);
    if (quitFd >= 0)
        ::close(quitFd);
}

void StopSignals::finish()
{
    if (!thread.joinable())
        return;
    const std::uint64_t one = 1;
    (void)::write(quitFd, &one, sizeof one);
    thread.join();
}

bool StopSignals::start(std::function<void()> callback)
{
    if (signalFd < 0 || quitFd < 0)
        return false;
    onStop = std::move(callback);
    thread = std::thread(&StopSignals::watch, this);
    return true;
}

void StopSignals::watch()
{
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
    for (;;) {
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The quit event is checked first, so once finish() has written it, a signal that is also
        // pending does not run onStop.
        if (fds[1].revents)
            return;
        signalfd_siginfo info;
        if (fds[0].revents && ::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            stopSignal = int(info.ssi_signo);
            if (onStop)
                onStop();
            return;
        }
    }
}
