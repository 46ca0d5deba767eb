#pragma once

#include "shared/recording/cardreport.h"
#include "shared/recording/reportqueue.h"

#include <QVector>

#include <functional>

class Card;
class StopSignals;

// The reports of one open card from its callback to the main thread: the
// callback only stamps the host's monotonic time and pushes into the queue;
// run() drains it and hands each report to a sink.
class ReportSession
{
public:
    explicit ReportSession(Card &card, std::size_t queueCapacity = 1 << 20);
    ~ReportSession();

    // Registers the callback, then reads every group's words: the levels in
    // force at origin. A report that raced the reads is in the queue and
    // changes nothing that is not already there.
    void begin();
    qint64 originUs() const { return origin; }
    const QVector<GroupLevels> &initialLevels() const { return initial; }

    // Hands reports to sink until durationUs (< 0: no end) has passed since
    // the origin or stop says so; then removes the callback and hands over
    // what was still queued. Returns the host time it ended at.
    qint64 run(qint64 durationUs, StopSignals &stop, const std::function<void(const CardReport &)> &sink,
               const std::function<void()> &afterBatch);

    // Wakes run() from another thread.
    void wake() { queue.wake(); }

    quint64 received() const { return receivedCount; }
    quint64 dropped() const { return queue.dropped(); }
    quint64 framesMissed() const { return missed; }
    std::size_t highWater() const { return queue.highWater(); }
    std::size_t capacity() const { return queue.capacity(); }

private:
    static void callback(void *user, unsigned int comno, unsigned int group, unsigned int inputstatus,
                         unsigned int outputstatus, unsigned int inputstatus_last, unsigned int outputstatus_last,
                         unsigned int framenum);
    void hand(std::vector<CardReport> &batch, const std::function<void(const CardReport &)> &sink);
    void removeCallback();

    Card &card;
    ReportQueue queue;
    qint64 origin = 0;
    QVector<GroupLevels> initial;
    bool registered = false;
    bool haveFrame = false;
    quint32 lastFrame = 0;
    quint64 receivedCount = 0;
    quint64 missed = 0;
};
