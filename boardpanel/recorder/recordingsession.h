#pragma once

#include "boardpanel/recorder/linkevent.h"
#include "boardpanel/recorder/pausespan.h"
#include "boardpanel/recorder/traceline.h"
#include "shared/recording/reportbuffer.h"

#include <QVector>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

class ReportQueue;

// One recording of one card, without a window: the queue the card's callback
// fills while recording, the buffer it is drained into, the spans when the
// levels were not known (stopped, or the link lost) and the link's comings
// and goings. Used on one thread; only the queue is shared with the
// callback's thread.
class RecordingSession
{
public:
    // What the session needs of its card: to hand it the queue (null takes it
    // back) and to read its levels as the library last heard them.
    struct Card
    {
        std::function<void(const std::shared_ptr<ReportQueue> &queue)> attach;
        std::function<QVector<GroupLevels>()> readLevels;
    };
    // The clock that stamps the reports, in microseconds.
    using Clock = std::function<qint64()>;

    // Starts recording at once, with the card's levels now as the baseline.
    RecordingSession(Card card, Clock clock, std::size_t capacity = 1000000);
    // Does not touch the card, which may be gone already: end() first.
    ~RecordingSession();
    RecordingSession(const RecordingSession &) = delete;
    RecordingSession &operator=(const RecordingSession &) = delete;

    bool isRecording() const { return recording; }
    // The card's page went: the recording ends here and stays as it is (for
    // export); stops, resumes and clears are refused from then on.
    void cardClosed();
    bool isCardClosed() const { return closed; }
    // A stop opens a pause (after what was queued before it); a resume ends
    // it at once when the card's levels are still those recorded, else at
    // the card's next report.
    void setRecording(bool on);
    // Starts afresh from now: a new origin, no reports and no pauses (but
    // one if stopped); what is still queued belongs to before the clear.
    void clear();
    // Takes the queue back from the card and records no more.
    void end();

    // The link to the card as its page last saw it (up at the start). A loss
    // opens a pause, from the card's last report but at most
    // LinkLossNoticeUs before the loss was seen; the return ends it as a
    // resume does.
    void setLinkUp(bool up);
    bool linkUp() const { return linkIsUp; }
    // The library counts a card as connected until it has been silent for
    // 3 s, and the page asks once a second: the card may have gone that long
    // before the loss is seen.
    static constexpr qint64 LinkLossNoticeUs = 4000000;

    // What the buffer gained since the last call: how many reports, from
    // which time on, and whether it dropped old ones to make room.
    struct Intake
    {
        std::size_t taken = 0;
        bool droppedOld = false;
        qint64 fromUs = std::numeric_limits<qint64>::max();
    };
    // Takes in the queued reports.
    Intake drain();

    const ReportBuffer &buffer() const { return reports; }
    const std::shared_ptr<ReportQueue> &queue() const { return reportQueue; }
    // When the levels were not known, in time order.
    const PauseSpans &pauses() const { return pausedSpans; }
    const LinkEvents &linkEvents() const { return events; }
    // The times the recording covers: from its start to now, or to its stop;
    // never before its last report.
    qint64 recordedFrom() const { return startedAt; }
    qint64 recordedTo() const;
    // Where a whole export starts: once reports were dropped, the baseline
    // holds only from the first report kept.
    qint64 exportFrom() const;
    // Of lines, those whose level ever differs from their level at the start.
    QVector<TraceLine> activeLines(const QVector<TraceLine> &lines) const;

private:
    void takeQueued();
    void attach(bool on);
    bool pauseOpen() const { return !pausedSpans.empty() && pausedSpans.back().toUs == PauseSpan::Open; }
    // Ends an open pause at now when the card's levels are those recorded.
    void endPauseIfKnown();

    Card card;
    Clock now;
    std::shared_ptr<ReportQueue> reportQueue;
    ReportBuffer reports;
    std::vector<CardReport> incoming;
    Intake pending;
    bool recording = false;
    qint64 startedAt = 0;
    qint64 stoppedAt = 0;
    PauseSpans pausedSpans;
    bool linkIsUp = true;
    bool closed = false;
    LinkEvents events;
};
