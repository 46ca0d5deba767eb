#pragma once

#include "gateway/hub/carddevice.h"
#include "gateway/hub/hubcommand.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The thread that owns one card's device: it dials the card until it
// answers, then carries out the card's commands one after another. A slow or
// absent card holds up its own commands only.
class CardWorker
{
public:
    using Completion = std::function<void(const CommandResult &)>;

    struct Hooks
    {
        // A device made, before it dials: the card's shape is known from here on.
        std::function<void(const CardDevice &device)> created;
        CardDevice::ReportHandler report; // the card's reports, on the device's thread
        std::function<void(int status)> dialFailed;
        // After a command ran on the card, on this worker's thread.
        std::function<void(const HubCommand &command, int status, Completion done)> finished;
    };

    CardWorker(int index, CardLocation location, DeviceFactory factory, Hooks hooks, int redialMs, std::size_t queueLimit);
    ~CardWorker(); // stop()
    CardWorker(const CardWorker &) = delete;
    CardWorker &operator=(const CardWorker &) = delete;

    void start();
    // Ends the thread and closes the device; commands still queued complete
    // with StatusNotOpen.
    void stop();

    // False when the queue is full.
    bool enqueue(HubCommand command, Completion done);
    // Carries command out on the calling thread, in turn with the queued
    // ones, when the worker has nothing to do and the device is there;
    // false, having done nothing, otherwise.
    bool runHere(const HubCommand &command, int &status);
    // Null until the card's device is made and while it is away before
    // it first answered; it may still be opening.
    std::shared_ptr<CardDevice> device() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Job
    {
        HubCommand command;
        Completion done;
    };

    void run();
    void dial();
    int carryOut(CardDevice &device, const HubCommand &command);

    const int index;
    const CardLocation location;
    const DeviceFactory factory;
    const Hooks hooks;
    const int redialMs;
    const std::size_t queueLimit;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::shared_ptr<CardDevice> opened;
    bool busy = false; // a command is being carried out, here or on a caller's thread
    bool stopping = false;
    Clock::time_point nextDial;
    std::thread thread;
};
