#pragma once

#include "shared/recording/cardreport.h"

#include <QMutex>
#include <QWaitCondition>

#include <vector>

// Hands reports from the library's callback thread to a consumer. push()
// only takes a short lock and copies: the callback must return at once, so a
// slow consumer (a disk, a busy window) never holds it up. When the consumer
// falls behind by more than the capacity, new reports are counted as dropped
// rather than growing without bound.
class ReportQueue
{
public:
    explicit ReportQueue(std::size_t capacity = 1 << 20);

    // Callback thread. False when the report was dropped.
    bool push(const CardReport &report);

    // Consumer thread: moves every queued report to the end of out. Returns
    // how many were taken.
    std::size_t takeAll(std::vector<CardReport> &out);
    // Waits up to timeoutMs for a report (or wake()), then takes them all.
    std::size_t waitAndTakeAll(std::vector<CardReport> &out, unsigned long timeoutMs);
    void wake();

    std::size_t capacity() const { return capacityLimit; }
    quint64 dropped() const;
    // The most reports that were ever waiting at once.
    std::size_t highWater() const;

private:
    const std::size_t capacityLimit;
    mutable QMutex mutex;
    QWaitCondition arrived;
    std::vector<CardReport> pending;
    quint64 droppedCount = 0;
    std::size_t highWaterMark = 0;
    bool woken = false;
};
