/*
 * Guards one vector with a mutex. push() appends under the lock, or counts a drop at capacity. The
 * consumer moves each batch out with takeAll() or waitAndTakeAll().
 */
#include "shared/recording/reportqueue.h"

#include <QMutexLocker>

#include <algorithm>

ReportQueue::ReportQueue(std::size_t capacity)
    : capacityLimit(std::max<std::size_t>(capacity, 1))
{
    pending.reserve(std::min<std::size_t>(capacityLimit, 4096));
}

bool ReportQueue::push(const CardReport &report)
{
    QMutexLocker lock(&mutex);
    if (pending.size() >= capacityLimit) {
        ++droppedCount;
        return false;
    }
    const bool wasEmpty = pending.empty();
    pending.push_back(report);
    highWaterMark = std::max(highWaterMark, pending.size());
    // The signal fires only on the step from empty to non-empty, because a consumer waits only
    // while pending is empty.
    if (wasEmpty)
        arrived.wakeOne();
    return true;
}

std::size_t ReportQueue::takeAll(std::vector<CardReport> &out)
{
    QMutexLocker lock(&mutex);
    const std::size_t n = pending.size();
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    return n;
}

std::size_t ReportQueue::waitAndTakeAll(std::vector<CardReport> &out, unsigned long timeoutMs)
{
    QMutexLocker lock(&mutex);
    // A wake() made while the consumer was not waiting is remembered in woken, so the next call
    // returns at once instead of sleeping for the whole timeout.
    if (pending.empty() && !woken)
        arrived.wait(&mutex, timeoutMs);
    woken = false;
    const std::size_t n = pending.size();
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    return n;
}

void ReportQueue::wake()
{
    QMutexLocker lock(&mutex);
    woken = true;
    arrived.wakeAll();
}

quint64 ReportQueue::dropped() const
{
    QMutexLocker lock(&mutex);
    return droppedCount;
}

std::size_t ReportQueue::highWater() const
{
    QMutexLocker lock(&mutex);
    return highWaterMark;
}
