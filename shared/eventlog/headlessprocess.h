#pragma once

#include <csignal>

// What a headless program does before anything else: SIGINT and SIGTERM
// blocked in this thread and every thread started from it (one thread takes
// them, with sigwait or a signalfd), SIGPIPE ignored (a peer gone shows as a
// failed send), and every file descriptor the system allows, not the shell's
// soft limit (often 1024): each client is one. Returns the blocked signals.
sigset_t prepareHeadlessProcess();

// Every file descriptor the system allows, not the shell's soft limit: for
// programs that open one per client or card (servers, and the benchmarks
// that start many clients).
void raiseFileLimit();
