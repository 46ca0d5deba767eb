#pragma once

#include <atomic>
#include <functional>
#include <thread>

// SIGINT and SIGTERM as an ordinary event: the signals are blocked and a
// thread of ours takes them from a signalfd, so nothing runs in a signal
// handler. Construct it before any other thread starts (the board library's
// among them): threads inherit the blocked set, and a thread that had the
// signals open would take the default action, ending the process uncleanly.
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Starts watching; onStop runs on the watching thread, once.
    bool start(std::function<void()> onStop);
    // Stops watching (a signal from now on stays pending); onStop is not
    // called after this returns.
    void finish();
    bool stopped() const { return stopSignal.load() != 0; }
    int signalNumber() const { return stopSignal.load(); }

private:
    void watch();

    int signalFd = -1;
    int quitFd = -1;
    std::function<void()> onStop;
    std::atomic<int> stopSignal{0};
    std::thread thread;
};
