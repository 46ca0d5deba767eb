/*
 * Connects the hub thread, which pushes, to one front, which takes or waits, through a deque
 * bounded by limit under one mutex. push drops the oldest events to stay within limit and counts
 * them. It signals the condition variable for wait(), and calls notify only when the queue was
 * empty.
 */
#include "gateway/hub/hubsubscription.h"

#include <algorithm>
#include <chrono>

HubSubscription::HubSubscription(std::size_t capacity, std::function<void()> notify)
    : limit(std::max<std::size_t>(capacity, 1))
    , notify(std::move(notify))
{
}

std::size_t HubSubscription::take(std::vector<HubEvent> &out)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t n = queue.size();
    out.insert(out.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return n;
}

std::size_t HubSubscription::wait(std::vector<HubEvent> &out, int timeoutMs)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait returns on an event, on wake() or on timeout. woken is cleared either way, so a
        // wake() before the wait releases it only once.
        arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return woken || !queue.empty(); });
        woken = false;
    }
    return take(out);
}

void HubSubscription::wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        woken = true;
    }
    arrived.notify_all();
}

std::uint64_t HubSubscription::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return droppedCount;
}

void HubSubscription::push(const std::vector<HubEvent> &events)
{
    if (events.empty())
        return;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wasEmpty = queue.empty();
        // Only the newest fit: the ones before them would be dropped at once.
        const std::size_t skip = events.size() > limit ? events.size() - limit : 0;
        droppedCount += skip;
        for (auto it = events.begin() + std::ptrdiff_t(skip); it != events.end(); ++it) {
            if (queue.size() == limit) {
                queue.pop_front();
                ++droppedCount;
            }
            queue.push_back(*it);
        }
    }
    arrived.notify_all();
    // notify runs outside the lock and only on the empty-to-nonempty change, so a front that has
    // not yet taken is not notified again.
    if (wasEmpty && notify)
        notify();
}
