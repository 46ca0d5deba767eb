#include "boardpanel/recorder/recordingsession.h"

#include "shared/recording/reportqueue.h"

#include <algorithm>

RecordingSession::RecordingSession(Card card, Clock clock, std::size_t capacity)
    : card(std::move(card)), now(std::move(clock)), reportQueue(std::make_shared<ReportQueue>()), reports(capacity)
{
    // The levels before the first report.
    startedAt = now();
    reports.start(startedAt, this->card.readLevels());
    setRecording(true);
}

RecordingSession::~RecordingSession() = default;

void RecordingSession::attach(bool on)
{
    if (card.attach)
        card.attach(on ? reportQueue : nullptr);
}

void RecordingSession::setRecording(bool on)
{
    if (on == recording || closed)
        return;
    recording = on;
    if (recording) {
        attach(true);
        endPauseIfKnown();
        takeQueued();
    } else {
        attach(false);
        stoppedAt = now();
        takeQueued();
        // After what was queued before the stop; a pause still open (the
        // link is lost) goes on.
        if (!pauseOpen())
            pausedSpans.push_back({stoppedAt, PauseSpan::Open, PauseSpan::Cause::Stopped});
    }
}

void RecordingSession::endPauseIfKnown()
{
    if (!recording || !linkIsUp || !pauseOpen())
        return;
    // Where the card's levels are still the ones recorded, they are known
    // again from now on; else from its next report.
    QVector<GroupLevels> recorded = reports.current();
    const QVector<GroupLevels> levels = card.readLevels();
    recorded.resize(levels.size());
    if (!levels.isEmpty() && recorded == levels)
        pausedSpans.back().toUs = now();
}

void RecordingSession::setLinkUp(bool up)
{
    if (up == linkIsUp || closed)
        return;
    linkIsUp = up;
    takeQueued();
    const qint64 at = now();
    if (up) {
        events.push_back({LinkEvent::Kind::Back, at, reports.appended()});
        endPauseIfKnown();
        return;
    }
    // Nothing is known of the card since its last report, nor since it may
    // have fallen silent; and a pause does not begin inside another.
    qint64 from = std::max(at - LinkLossNoticeUs, reports.isEmpty() ? startedAt : reports.last().timeUs);
    from = std::max(from, startedAt);
    if (!pausedSpans.empty() && !pauseOpen())
        from = std::max(from, pausedSpans.back().toUs);
    from = std::min(from, at);
    events.push_back({LinkEvent::Kind::Lost, from, reports.appended()});
    if (recording && !pauseOpen())
        pausedSpans.push_back({from, PauseSpan::Open, PauseSpan::Cause::LinkLost});
}

void RecordingSession::end()
{
    attach(false);
    recording = false;
}

void RecordingSession::cardClosed()
{
    if (closed)
        return;
    // The page took its callback away first: everything it sent is queued.
    takeQueued();
    closed = true;
    const qint64 at = now();
    if (recording) {
        recording = false;
        stoppedAt = at;
    }
    events.push_back({LinkEvent::Kind::CardClosed, at, reports.appended()});
}

void RecordingSession::clear()
{
    if (closed)
        return;
    // Reports still queued belong to before the clear: they set the levels
    // the new start begins with.
    takeQueued();
    pending = Intake();
    startedAt = now();
    reports.start(startedAt, reports.current());
    stoppedAt = startedAt;
    pausedSpans.clear();
    events.clear();
    if (!linkIsUp)
        events.push_back({LinkEvent::Kind::Lost, startedAt, 0});
    if (!recording)
        pausedSpans.push_back({startedAt, PauseSpan::Open, PauseSpan::Cause::Stopped});
    else if (!linkIsUp)
        pausedSpans.push_back({startedAt, PauseSpan::Open, PauseSpan::Cause::LinkLost});
}

void RecordingSession::takeQueued()
{
    incoming.clear();
    reportQueue->takeAll(incoming);
    if (incoming.empty())
        return;
    // The buffer keeps times in order, so what comes now lies from its last time on.
    const qint64 from = reports.isEmpty() ? startedAt : reports.last().timeUs;
    const quint64 droppedBefore = reports.dropped();
    for (const CardReport &report : incoming)
        reports.append(report);
    // The first report after a resume, or after the link's return, ends a
    // pause still open.
    if (pauseOpen())
        pausedSpans.back().toUs = std::max(pausedSpans.back().fromUs, incoming.front().timeUs);
    pending.taken += incoming.size();
    pending.fromUs = std::min(pending.fromUs, from);
    pending.droppedOld = pending.droppedOld || reports.dropped() != droppedBefore;
}

RecordingSession::Intake RecordingSession::drain()
{
    takeQueued();
    const Intake taken = pending;
    pending = Intake();
    return taken;
}

qint64 RecordingSession::recordedTo() const
{
    qint64 end = recording ? now() : stoppedAt;
    if (!reports.isEmpty())
        end = std::max(end, reports.last().timeUs);
    return end;
}

qint64 RecordingSession::exportFrom() const
{
    if (reports.dropped() > 0 && !reports.isEmpty())
        return reports.at(0).timeUs;
    return startedAt;
}

QVector<TraceLine> RecordingSession::activeLines(const QVector<TraceLine> &lines) const
{
    QVector<GroupLevels> seenHigh = reports.baseline();
    QVector<GroupLevels> seenLow = reports.baseline();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const CardReport &r = reports.at(i);
        if (r.group >= seenHigh.size()) {
            seenHigh.resize(r.group + 1);
            seenLow.resize(r.group + 1);
        }
        seenHigh[r.group].inputs |= r.inputs;
        seenHigh[r.group].outputs |= r.outputs;
        seenLow[r.group].inputs &= r.inputs;
        seenLow[r.group].outputs &= r.outputs;
    }
    QVector<TraceLine> active;
    for (const TraceLine &line : lines) {
        const int g = line.group();
        if (g < seenHigh.size() && line.levelIn(seenHigh[g]) && !line.levelIn(seenLow[g]))
            active.append(line);
    }
    return active;
}
