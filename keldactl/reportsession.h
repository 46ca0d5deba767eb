#pragma once

#include "shared/recording/cardreport.h"
#include "shared/recording/reportqueue.h"

#include <QVector>

class Card;
class StopSignals;

// What ReportSession::run() hands on: the card's reports, and its link
// going and coming back.
class ReportSink
{
public:
    virtual ~ReportSink() = default;
    virtual void report(const CardReport &report) = 0;
    // The link went down (noticed at noticedUs, status the library's code);
    // the card's levels are not known from unknownFromUs on.
    virtual void linkLost(qint64 unknownFromUs, qint64 noticedUs, int status) = 0;
    // The link is up again at timeUs; the card's reports follow.
    virtual void linkBack(qint64 timeUs) = 0;
    // Writes out what the sink holds, after each batch. False ends the run:
    // its output failed.
    virtual bool flush() = 0;
};

// The reports of one open card from its callback to the main thread: the
// callback only stamps the host's monotonic time and pushes into the queue;
// run() drains it, hands each report to a sink and follows the link.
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
    // the origin, stop says so, or the sink's output failed; then removes
    // the callback and hands over what was still queued. A lost link is
    // said on standard error and followed until it comes back. Returns the
    // host time it ended at.
    qint64 run(qint64 durationUs, StopSignals &stop, ReportSink &sink);

    // Wakes run() from another thread.
    void wake() { queue.wake(); }

    quint64 received() const { return receivedCount; }
    quint64 dropped() const { return queue.dropped(); }
    quint64 framesMissed() const { return missed; }
    std::size_t highWater() const { return queue.highWater(); }
    std::size_t capacity() const { return queue.capacity(); }
    // Times the link went down, and whether it was down at the end.
    int linkLosses() const { return losses; }
    bool linkDown() const { return !linkUp; }
    bool outputFailed() const { return sinkFailed; }

private:
    static void callback(void *user, unsigned int comno, unsigned int group, unsigned int inputstatus,
                         unsigned int outputstatus, unsigned int inputstatus_last, unsigned int outputstatus_last,
                         unsigned int framenum);
    void hand(std::vector<CardReport> &batch, ReportSink &sink);
    void followLink(std::vector<CardReport> &batch, ReportSink &sink);
    void removeCallback();
    double seconds(qint64 timeUs) const { return double(timeUs - origin) / 1e6; }

    Card &card;
    ReportQueue queue;
    qint64 origin = 0;
    QVector<GroupLevels> initial;
    bool registered = false;
    bool haveFrame = false;
    quint32 lastFrame = 0;
    quint64 receivedCount = 0;
    quint64 missed = 0;

    bool linkUp = true;
    int losses = 0;
    qint64 lastReportUs = 0;
    qint64 lastUpUs = 0;      // when the library last said the card answers
    qint64 lostAtUs = 0;      // when the last loss was noticed
    qint64 unknownFromUs = 0; // the levels are not known from here on
    bool sinkFailed = false;
};
