/*
 * Records each call the board library makes to its I/O callback, along with the calling thread, so
 * a test can inspect the calls from its own thread. The static callback treats user as the
 * recorder, appends the call under the mutex, bumps an atomic counter and then runs the optional
 * hook. Readers take copies or search under the same mutex.
 */
#pragma once

#include <keldaboard.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Collects what a board access library hands to its I/O callback.
class CallbackRecorder
{
public:
    struct Call
    {
        unsigned comno, group, input, output, inputLast, outputLast, frameNo;
        std::thread::id thread;
    };

    static void callback(void *user, unsigned comno, unsigned group, unsigned input, unsigned output,
                         unsigned inputLast, unsigned outputLast, unsigned frameNo)
    {
        auto *self = static_cast<CallbackRecorder *>(user);
        const Call call{comno, group, input, output, inputLast, outputLast, frameNo, std::this_thread::get_id()};
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->recorded.push_back(call);
        }
        // The count rises only after the push, so count() never exceeds the number of recorded
        // entries.
        ++self->calls;
        // The hook runs after the lock is released, so it can call find or snapshot without
        // deadlocking on the non-recursive mutex.
        if (self->hook)
            self->hook(call);
    }

    int count() const { return calls.load(); }
    std::vector<Call> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy, so the caller can read it while the callback keeps appending.
        return recorded;
    }
    // First recorded call matching pred, after index from.
    bool find(const std::function<bool(const Call &)> &pred, std::size_t from = 0, Call *out = nullptr) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The entry at from is itself tested, and a from at or past the size returns false.
        for (std::size_t i = from; i < recorded.size(); ++i) {
            if (pred(recorded[i])) {
                if (out)
                    *out = recorded[i];
                return true;
            }
        }
        return false;
    }

    // Runs inside the callback, on the library's thread.
    std::function<void(const Call &)> hook;

private:
    mutable std::mutex mutex;
    std::vector<Call> recorded;
    std::atomic<int> calls{0};
};
