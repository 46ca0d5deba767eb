#include "keldactl/reportsession.h"

#include "keldactl/card.h"
#include "keldactl/stopsignals.h"
#include "platform/api/boarderrortext.h"

#include <algorithm>
#include <cstdio>

namespace {

// Longest wait for a report before the time limit, the stop flag and the
// link are looked at again (the stop also wakes the wait at once).
constexpr qint64 PollUs = 100000;

// The library counts a card as answering until it has been silent this
// long (it sends a heartbeat every 2 s), so a card that froze may have
// been away since that long before the link was said to be down.
constexpr qint64 AnsweringWindowUs = 3000000;

} // namespace

ReportSession::ReportSession(Card &card, std::size_t queueCapacity)
    : card(card)
    , queue(queueCapacity)
{
}

ReportSession::~ReportSession()
{
    removeCallback();
}

void ReportSession::callback(void *user, unsigned int, unsigned int group, unsigned int inputstatus,
                             unsigned int outputstatus, unsigned int, unsigned int, unsigned int framenum)
{
    // The library's thread: stamp and hand over, nothing else.
    static_cast<ReportSession *>(user)->queue.push(makeCardReport(hostMonotonicUs(), framenum, group, inputstatus, outputstatus));
}

void ReportSession::begin()
{
    const BoardLibrary &lib = card.lib();
    lib.board_setcallback(card.comno(), &ReportSession::callback, this);
    registered = true;
    origin = hostMonotonicUs();
    lastReportUs = origin;
    lastUpUs = origin;
    const int groups = card.groupCount();
    initial.resize(groups);
    for (int g = 0; g < groups; ++g) {
        initial[g].inputs = lib.read_inport(card.comno(), static_cast<unsigned short>(g));
        initial[g].outputs = lib.read_outport(card.comno(), static_cast<unsigned short>(g));
    }
}

void ReportSession::removeCallback()
{
    if (!registered)
        return;
    registered = false;
    // Returns once a callback in progress has returned.
    card.lib().board_setcallback(card.comno(), nullptr, nullptr);
}

void ReportSession::hand(std::vector<CardReport> &batch, ReportSink &sink)
{
    for (const CardReport &report : batch) {
        // A report stamped after the loss was noticed is the card back; one
        // that raced the notice is only late.
        if (!linkUp && report.timeUs > lostAtUs) {
            linkUp = true;
            lastUpUs = report.timeUs;
            std::fprintf(stderr, "keldactl: link to the card back at %.3f s; levels unknown from %.3f s\n",
                         seconds(report.timeUs), seconds(unknownFromUs));
            sink.linkBack(report.timeUs);
        }
        ++receivedCount;
        // Reports sent while the link was down are lost with it, and a card
        // that restarted counts afresh: frames are compared within one link.
        if (haveFrame)
            missed += quint64(::framesMissed(lastFrame, report.frame));
        haveFrame = true;
        lastFrame = report.frame;
        lastReportUs = std::max(lastReportUs, report.timeUs);
        sink.report(report);
    }
    batch.clear();
}

void ReportSession::followLink(std::vector<CardReport> &batch, ReportSink &sink)
{
    const int status = card.linkStatus();
    const qint64 now = hostMonotonicUs();
    if (status == 0) {
        lastUpUs = now;
        if (!linkUp) {
            // Up again, and no report yet to say so.
            linkUp = true;
            std::fprintf(stderr, "keldactl: link to the card back at %.3f s; levels unknown from %.3f s\n",
                         seconds(now), seconds(unknownFromUs));
            sink.linkBack(now);
        }
        return;
    }
    if (!linkUp)
        return;
    // What came in before is known; the levels are not from the later of
    // the last report and the last time the card surely answered.
    queue.takeAll(batch);
    hand(batch, sink);
    linkUp = false;
    haveFrame = false;
    ++losses;
    lostAtUs = now;
    unknownFromUs = std::max({origin, lastReportUs, lastUpUs - AnsweringWindowUs});
    std::fprintf(stderr, "keldactl: link to the card lost at %.3f s, levels unknown from %.3f s: %s\n", seconds(now),
                 seconds(unknownFromUs), qPrintable(boardErrorText(status)));
    sink.linkLost(unknownFromUs, now, status);
}

qint64 ReportSession::run(qint64 durationUs, StopSignals &stop, ReportSink &sink)
{
    std::vector<CardReport> batch;
    batch.reserve(4096);
    qint64 end = 0;
    for (;;) {
        const qint64 now = hostMonotonicUs();
        if (sinkFailed || stop.stopped() || (durationUs >= 0 && now - origin >= durationUs)) {
            end = now;
            break;
        }
        qint64 waitUs = PollUs;
        if (durationUs >= 0)
            waitUs = std::min(waitUs, origin + durationUs - now);
        queue.waitAndTakeAll(batch, static_cast<unsigned long>((waitUs + 999) / 1000));
        hand(batch, sink);
        followLink(batch, sink);
        if (!sink.flush())
            sinkFailed = true;
    }
    stop.finish();
    removeCallback();
    queue.takeAll(batch);
    hand(batch, sink);
    if (!sink.flush())
        sinkFailed = true;
    return end;
}
