#include "keldactl/reportsession.h"

#include "keldactl/card.h"
#include "keldactl/stopsignals.h"

#include <algorithm>

namespace {

// Longest wait for a report before the time limit and the stop flag are
// looked at again (the stop also wakes the wait at once).
constexpr qint64 PollUs = 100000;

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

void ReportSession::hand(std::vector<CardReport> &batch, const std::function<void(const CardReport &)> &sink)
{
    for (const CardReport &report : batch) {
        ++receivedCount;
        if (haveFrame)
            missed += quint64(::framesMissed(lastFrame, report.frame));
        haveFrame = true;
        lastFrame = report.frame;
        sink(report);
    }
    batch.clear();
}

qint64 ReportSession::run(qint64 durationUs, StopSignals &stop, const std::function<void(const CardReport &)> &sink,
                          const std::function<void()> &afterBatch)
{
    std::vector<CardReport> batch;
    batch.reserve(4096);
    qint64 end = 0;
    for (;;) {
        const qint64 now = hostMonotonicUs();
        if (stop.stopped() || (durationUs >= 0 && now - origin >= durationUs)) {
            end = now;
            break;
        }
        qint64 waitUs = PollUs;
        if (durationUs >= 0)
            waitUs = std::min(waitUs, origin + durationUs - now);
        queue.waitAndTakeAll(batch, static_cast<unsigned long>((waitUs + 999) / 1000));
        if (!batch.empty()) {
            hand(batch, sink);
            afterBatch();
        }
    }
    stop.finish();
    removeCallback();
    queue.takeAll(batch);
    hand(batch, sink);
    afterBatch();
    return end;
}
