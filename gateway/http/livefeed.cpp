/*
 * Runs the live event stream. A background thread (run) waits on a hub subscription and rations
 * how often it hands out. It turns each batch of hub events into SSE text once and pushes that
 * shared text into every attached client's bounded queue. Alongside, it keeps per-card views and
 * change histories that new clients receive as their snapshot. Connection threads call attach,
 * loop on Client::next, then call detach. The feed mutex guards views and clients, each Client has
 * its own mutex so one client's reads never block pushes to the others, and the latency histogram
 * has a third mutex.
 */
#include "gateway/http/livefeed.h"

#include "gateway/hub/handoutration.h"
#include "gateway/hub/linename.h"
#include "platform/api/cardkind.h"

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// The wall-clock time of a report stamped with the host's monotonic clock.
std::int64_t wallMs(std::int64_t monotonicUs, std::int64_t nowWallMs, std::int64_t nowMonotonicUs)
{
    // Subtracts the report's age from the current wall time. For example, wall 10,000 ms,
    // monotonic now 5,000,000 us and a report at 4,200,000 us give an age of 800 ms and a result
    // of 9,200 ms; the integer division truncates the sub-millisecond part.
    return nowWallMs - (nowMonotonicUs - monotonicUs) / 1000;
}

// Emits only the first groups words, so groups must not exceed MaxGroups; double holds every
// 32-bit value exactly.
QJsonArray words(const std::array<std::uint32_t, CardState::MaxGroups> &w, int groups)
{
    QJsonArray out;
    for (int g = 0; g < groups; ++g)
        out.append(double(w[std::size_t(g)]));
    return out;
}

} // namespace

bool LiveFeed::Client::next(std::string &out, int waitMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate returns at once if something is queued or the client is closed; on a timeout
    // with nothing queued the call still returns true with out unchanged.
    ready.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return closed || !queue.empty(); });
    if (closed)
        return false;
    // Everything queued goes out as one piece, so a reader that fell behind catches up in a single
    // write; resetting bytes keeps the limit counting only unsent text.
    for (const auto &text : queue)
        out += *text;
    queue.clear();
    bytes = 0;
    return true;
}

bool LiveFeed::Client::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return slow;
}

bool LiveFeed::Client::push(const std::shared_ptr<const std::string> &text, std::size_t limit)
{
    bool droppedNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        // For example, with a 4 MiB limit, 3 MiB already queued and a 2 MiB piece arriving, 5 MiB
        // exceeds the limit and the client is dropped.
        if (!queue.empty() && bytes + text->size() > limit) {
            // Too far behind to catch up: the client reconnects and starts
            // again from a snapshot. (A burst larger than the bound alone
            // is no sign of a slow reader.)
            closed = true;
            slow = true;
            droppedNow = true;
            queue.clear();
            bytes = 0;
        } else {
            queue.push_back(text);
            bytes += text->size();
        }
    }
    // Notifying after the lock is released lets the woken reader take the mutex at once; a drop
    // also wakes it, so next() returns false.
    ready.notify_all();
    // Only the push that causes the drop returns true, because later pushes see closed;
    // droppedSlow therefore counts each client once.
    return droppedNow;
}

void LiveFeed::Client::close(bool isSlow)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        // A slow mark sticks: a later ordinary close from detach or stop does not clear it, so
        // dropped() still reports it.
        slow = slow || isSlow;
        queue.clear();
        bytes = 0;
    }
    ready.notify_all();
}

// views is sized once to the hub's card count; card indices from snapshots and events index it
// unchecked, so each must be below that count.
LiveFeed::LiveFeed(CardHub &hub, Options options)
    : hub(hub)
    , options(options)
    , views(std::size_t(hub.cardCount()))
{
}

LiveFeed::~LiveFeed()
{
    stop();
}

void LiveFeed::start()
{
    // A second start while the thread runs does nothing.
    if (thread.joinable())
        return;
    stopping = false;
    // Subscribing before resync's snapshot means an event arriving in between is queued, not
    // missed.
    subscription = hub.subscribe(options.hubQueue);
    resync();
    thread = std::thread([this] { run(); });
}

void LiveFeed::stop()
{
    // Set first so attach refuses new clients and run leaves its loop once woken.
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &client : clients)
            client->close(false);
        clients.clear();
    }
    // Unblocks the thread's wait so it sees stopping.
    if (subscription)
        subscription->wake();
    if (thread.joinable())
        thread.join();
    // Released only after the join, so run never uses a reset subscription.
    subscription.reset();
}

std::shared_ptr<LiveFeed::Client> LiveFeed::attach()
{
    // The hub snapshot is taken before the feed lock, so the hub is not called while clients and
    // dispatch are held up.
    const QVector<CardSnapshot> snapshot = hub.snapshot();
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || int(clients.size()) >= options.maxClients) {
        ++refused;
        return nullptr;
    }
    auto client = std::make_shared<Client>();
    // Under the lock: no event can come between the snapshot and the
    // client's place in the list.
    client->push(std::make_shared<const std::string>("retry: 1000\n\n"
                                                     + sseEvent("snapshot", cardsLocked(snapshot))),
                 std::numeric_limits<std::size_t>::max());
    clients.push_back(client);
    return client;
}

void LiveFeed::detach(const std::shared_ptr<Client> &client)
{
    // Closing first makes a thread blocked in next() return false; the erase removes every copy
    // and does nothing if the client is already gone.
    client->close(false);
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
}

int LiveFeed::clientCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return int(clients.size());
}

QJsonArray LiveFeed::cards() const
{
    const QVector<CardSnapshot> snapshot = hub.snapshot();
    std::lock_guard<std::mutex> lock(mutex);
    return cardsLocked(snapshot);
}

std::string LiveFeed::sseEvent(const char *name, const QJsonValue &data)
{
    // Compact JSON has no newlines, so it fits one "data:" line; a value that is neither an array
    // nor an object is written as an empty object.
    const QByteArray json = data.isArray() ? QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact)
                                           : QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    std::string text;
    text.reserve(std::size_t(json.size()) + 32);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text.append(json.constData(), std::size_t(json.size()));
    text += "\n\n";
    return text;
}

// Reloads link, frame and levels from the hub but keeps each view's history; attached clients get
// a fresh snapshot event that replaces what they had.
void LiveFeed::resync()
{
    const QVector<CardSnapshot> snapshot = hub.snapshot();
    std::lock_guard<std::mutex> lock(mutex);
    for (const CardSnapshot &card : snapshot) {
        View &view = views[std::size_t(card.info.index)];
        view.linkUp = card.state.linkUp;
        view.frame = card.state.frame;
        view.inputs = card.state.inputs;
        view.outputs = card.state.outputs;
    }
    if (!clients.empty()) {
        const auto text = std::make_shared<const std::string>(sseEvent("snapshot", cardsLocked(snapshot)));
        broadcast(text);
    }
}

QJsonArray LiveFeed::cardsLocked(const QVector<CardSnapshot> &snapshot) const
{
    QJsonArray out;
    const std::int64_t nowUs = hostMonotonicUs();
    for (const CardSnapshot &card : snapshot) {
        // Link, frame and levels come from the view, that is, what clients were already told,
        // while answered, groups, type and counters come straight from the hub snapshot.
        const View &view = views[std::size_t(card.info.index)];
        const CardState &st = card.state;
        QJsonObject o;
        o.insert(QStringLiteral("index"), card.info.index);
        o.insert(QStringLiteral("name"), card.info.name);
        o.insert(QStringLiteral("unit"), card.info.unit);
        o.insert(QStringLiteral("address"), card.info.location.text());
        o.insert(QStringLiteral("link"), view.linkUp);
        o.insert(QStringLiteral("answered"), st.answered);
        o.insert(QStringLiteral("groups"), st.groups);
        o.insert(QStringLiteral("frame"), view.frame);
        o.insert(QStringLiteral("inputs"), words(view.inputs, st.groups));
        o.insert(QStringLiteral("outputs"), words(view.outputs, st.groups));
        o.insert(QStringLiteral("cardType"), st.cardType);
        const CardKind *kind = findCardKind(st.cardType);
        o.insert(QStringLiteral("typeName"), kind ? QString::fromLatin1(kind->name) : QString());
        o.insert(QStringLiteral("firmware"), st.firmware);
        o.insert(QStringLiteral("rate"), st.reportsPerSecond);
        o.insert(QStringLiteral("pulsersBusy"), int(st.pulsersBusy));
        QJsonObject counters;
        counters.insert(QStringLiteral("reports"), double(st.counters.reports));
        counters.insert(QStringLiteral("reportsLost"), double(st.counters.reportsLost));
        counters.insert(QStringLiteral("writes"), double(st.counters.writes));
        counters.insert(QStringLiteral("failedWrites"), double(st.counters.failedWrites));
        counters.insert(QStringLiteral("linkDrops"), double(st.counters.linkDrops));
        // null before the first report
        counters.insert(QStringLiteral("lastReportAgeMs"),
                        st.counters.lastReportUs > 0 ? QJsonValue(double(nowUs - st.counters.lastReportUs) / 1000)
                                                     : QJsonValue());
        o.insert(QStringLiteral("counters"), counters);
        QJsonArray history;
        for (const Change &c : view.history) {
            QJsonObject h;
            h.insert(QStringLiteral("t"), double(c.wallMs));
            // An empty line marks a link change, which carries only its time and the new state.
            if (c.line.isEmpty()) {
                h.insert(QStringLiteral("link"), c.on);
            } else {
                h.insert(QStringLiteral("frame"), c.frame);
                h.insert(QStringLiteral("line"), c.line);
                h.insert(QStringLiteral("on"), c.on);
            }
            history.append(h);
        }
        o.insert(QStringLiteral("history"), history);
        out.append(o);
    }
    return out;
}

QJsonObject LiveFeed::eventJson(const HubEvent &event, std::int64_t wall) const
{
    QJsonObject o;
    o.insert(QStringLiteral("card"), event.card);
    o.insert(QStringLiteral("time_us"), double(event.report.timeUs));
    o.insert(QStringLiteral("t"), double(wall));
    // Link events carry just the card, the times and up; report events add frame, group, both
    // words, the changed line names, and lost only when it is positive.
    if (event.kind == HubEvent::Kind::Link) {
        o.insert(QStringLiteral("up"), event.linkUp);
        return o;
    }
    o.insert(QStringLiteral("frame"), int(event.report.frame));
    o.insert(QStringLiteral("group"), int(event.report.group));
    o.insert(QStringLiteral("in"), double(event.report.inputs));
    o.insert(QStringLiteral("out"), double(event.report.outputs));
    o.insert(QStringLiteral("changed"), QJsonArray::fromStringList(event.changedLines()));
    if (event.lost > 0)
        o.insert(QStringLiteral("lost"), event.lost);
    return o;
}

void LiveFeed::addChange(View &view, Change change)
{
    // Keeps newest first and trims from the back; with historySize 100, the 101st change pushes
    // out the oldest.
    view.history.push_front(std::move(change));
    while (int(view.history.size()) > options.historySize)
        view.history.pop_back();
}

QJsonArray LiveFeed::stats() const
{
    QJsonArray out;
    const std::int64_t nowUs = hostMonotonicUs();
    for (int k = 0; k < hub.cardCount(); ++k) {
        // Read per card from the hub, not from the views, and without the feed lock; run takes
        // that lock only to broadcast the result.
        const CardState st = hub.state(k);
        QJsonObject o;
        o.insert(QStringLiteral("card"), k);
        o.insert(QStringLiteral("rate"), st.reportsPerSecond);
        o.insert(QStringLiteral("reports"), double(st.counters.reports));
        o.insert(QStringLiteral("reportsLost"), double(st.counters.reportsLost));
        o.insert(QStringLiteral("lastReportAgeMs"), st.counters.lastReportUs > 0
                                                        ? QJsonValue(double(nowUs - st.counters.lastReportUs) / 1000)
                                                        : QJsonValue());
        out.append(o);
    }
    return out;
}

// Callers hold the feed mutex; the same shared text goes to every client, formatted once.
void LiveFeed::broadcast(const std::shared_ptr<const std::string> &text)
{
    for (const auto &client : clients) {
        if (client->push(text, options.clientQueueBytes))
            ++droppedSlow;
    }
    // Dropped clients leave the list when their connection ends (detach).
}

void LiveFeed::run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<HubEvent> events;
    std::uint64_t lostSeen = 0;
    HandOutRation ration(options.handOutsPerSecond, options.burst);
    Clock::time_point nextStats = Clock::now() + std::chrono::milliseconds(options.statsMs);
    while (!stopping) {
        // Waits until stats are next due, but at least 1 ms, so an overdue stats round does not
        // spin with a zero wait.
        const int waitMs = int(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - Clock::now()).count()));
        subscription->wait(events, waitMs);
        if (stopping)
            break;
        if (!events.empty()) {
            const Clock::duration wait = ration.take();
            // A positive duration from take() means no hand-out is available yet.
            if (wait > Clock::duration::zero()) {
                // Out of hand-outs: gather until the next one is due.
                std::this_thread::sleep_for(wait);
                subscription->take(events);
            }
        }
        if (subscription->dropped() != lostSeen) {
            // The feed fell behind the hub: start the clients afresh.
            lostSeen = subscription->dropped();
            // The batch is discarded because resync's snapshot already covers it; applying the
            // older events afterwards could move the views backwards.
            events.clear();
            resync();
        }
        if (!events.empty()) {
            dispatch(events);
            events.clear();
        }
        if (Clock::now() >= nextStats) {
            // stats() is computed before the lock; only the broadcast runs under it.
            const auto text = std::make_shared<const std::string>(sseEvent("stats", stats()));
            {
                std::lock_guard<std::mutex> lock(mutex);
                broadcast(text);
            }
            // Scheduled from now rather than from the old due time, so a late round does not
            // trigger back-to-back stats events.
            nextStats = Clock::now() + std::chrono::milliseconds(options.statsMs);
        }
    }
}

void LiveFeed::dispatch(const std::vector<HubEvent> &events)
{
    // One wall and monotonic pair per batch converts every event in the batch consistently.
    const std::int64_t nowWall = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t nowUs = hostMonotonicUs();
    // All formatting happens outside the feed lock, so attach and cards are held up only for the
    // view updates.
    auto text = std::make_shared<std::string>();
    std::vector<std::pair<int, Change>> changes;
    for (const HubEvent &e : events) {
        const std::int64_t wall = wallMs(e.report.timeUs, nowWall, nowUs);
        *text += sseEvent(e.kind == HubEvent::Kind::Link ? "link" : "report", eventJson(e, wall));
        if (e.kind == HubEvent::Kind::Link) {
            changes.push_back({e.card, {wall, -1, QString(), e.linkUp}});
            continue;
        }
        for (const QString &name : e.changedLines()) {
            bool output = false;
            int line = 0;
            // line % 32 picks the bit within this report's 32-bit word; for example, "in37" reads
            // bit 5 of the inputs word.
            LineName::parse(name, output, line);
            const std::uint32_t word = output ? e.report.outputs : e.report.inputs;
            changes.push_back({e.card, {wall, int(e.report.frame), name, bool((word >> (line % 32)) & 1u)}});
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const HubEvent &e : events) {
            View &view = views[std::size_t(e.card)];
            if (e.kind == HubEvent::Kind::Link) {
                view.linkUp = e.linkUp;
                continue;
            }
            // Any report means the link is up; a group outside MaxGroups still updates link and
            // frame but leaves the levels untouched.
            view.linkUp = true;
            view.frame = int(e.report.frame);
            if (e.report.group < CardState::MaxGroups) {
                view.inputs[e.report.group] = e.report.inputs;
                view.outputs[e.report.group] = e.report.outputs;
            }
        }
        for (auto &[card, change] : changes)
            addChange(views[std::size_t(card)], std::move(change));
        // View updates and the broadcast share one lock, so a client attaching sees either all of
        // this batch in its snapshot or all of it as events, never part of it.
        broadcast(std::move(text));
    }
    // Measured after the text is queued, and only for reports, against each report's monotonic
    // stamp.
    const std::int64_t handedUs = hostMonotonicUs();
    std::lock_guard<std::mutex> lock(histogramMutex);
    for (const HubEvent &e : events) {
        if (e.kind == HubEvent::Kind::Report)
            histogram.add(handedUs - e.report.timeUs);
    }
}

LatencyHistogram LiveFeed::latency() const
{
    std::lock_guard<std::mutex> lock(histogramMutex);
    // Returns a copy under the lock, so a scrape never reads the histogram mid-update.
    return histogram;
}
