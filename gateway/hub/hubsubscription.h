#pragma once

#include "gateway/hub/hubevent.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// One front's queue of hub events, bounded: when the front falls behind by
// more than its capacity, the oldest events go and are counted, so a slow
// front never holds up the hub or another front.
class HubSubscription
{
public:
    // notify, if given, runs on the hub's thread whenever events arrive in an
    // empty queue; it must return at once (post to an event loop, write an
    // eventfd).
    HubSubscription(std::size_t capacity, std::function<void()> notify);

    // Front's side. take() moves every queued event to the end of out and
    // returns how many; wait() first waits up to timeoutMs for one (or for
    // wake()).
    std::size_t take(std::vector<HubEvent> &out);
    std::size_t wait(std::vector<HubEvent> &out, int timeoutMs);
    void wake();

    std::size_t capacity() const { return limit; }
    // Events lost because the front fell behind.
    std::uint64_t dropped() const;

    // Hub's side.
    void push(const std::vector<HubEvent> &events);

private:
    const std::size_t limit;
    const std::function<void()> notify;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<HubEvent> queue;
    std::uint64_t droppedCount = 0;
    bool woken = false;
};
