/*
 * Blocks the stop signals, ignores SIGPIPE and lifts the open-file soft limit to the hard one.
 */
#include "shared/eventlog/headlessprocess.h"

#include <pthread.h>
#include <sys/resource.h>

sigset_t prepareHeadlessProcess()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    return stop;
}

void raiseFileLimit()
{
    rlimit files{};
    // Raised only when below the hard limit; if getrlimit fails nothing changes.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}
