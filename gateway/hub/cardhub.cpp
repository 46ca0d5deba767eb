/*
 * Runs every configured card behind one hub. Each card has a Slot holding its info, its last
 * reported state under its own mutex, writes waiting for confirmation, and a CardWorker that owns
 * the device. Reports arrive on the worker's thread through apply(), which updates the state,
 * answers writes the report now shows, and queues events. The hub's own thread in run() publishes
 * those events to live subscriptions, polls links and generators every pollMs, runs tasks left by
 * later() and answers writes whose wait expired. Commands pass refusal(), then are queued to the
 * worker (submit) or run on the caller's thread (execute); both end in finished().
 */
#include "gateway/hub/cardhub.h"

#include "gateway/hub/cardworker.h"
#include "platform/core/boardstatus.h"

#include <algorithm>

// Per-card record. Its mutex guards state and pending, which worker threads (apply, finished) and
// the hub's thread (poll) all change.
struct CardHub::Slot
{
    CardInfo info;
    mutable std::mutex mutex;
    CardState state;
    std::vector<Pending> pending;
    std::unique_ptr<CardWorker> worker;
    // Hub thread only.
    std::uint64_t reportsAtRate = 0;
    // Worker thread only.
    bool absenceLogged = false;
};

// A write is shown once every bit it wrote reads back at its level in every group. Groups it did
// not touch have mask 0 and compare 0 with 0, so they always pass.
bool CardHub::Pending::shownBy(const CardState &state) const
{
    for (int g = 0; g < CardState::MaxGroups; ++g) {
        if ((state.outputs[std::size_t(g)] & mask[std::size_t(g)]) != levels[std::size_t(g)])
            return false;
    }
    return true;
}

CardHub::CardHub(QVector<Card> cards, DeviceFactory factory, Options options, LogSink sink)
    : options(options)
    , logSink(std::move(sink))
{
    for (int k = 0; k < cards.size(); ++k) {
        auto slot = std::make_unique<Slot>();
        slot->info.index = k;
        slot->info.name = cards[k].name;
        slot->info.unit = cards[k].unit;
        slot->info.location = cards[k].location;
        CardWorker::Hooks hooks;
        hooks.created = [this, k](const CardDevice &device) {
            Slot &s = *cardSlots[std::size_t(k)];
            std::lock_guard<std::mutex> lock(s.mutex);
            // The group count is clamped to 1..MaxGroups so the per-group arrays in the state are
            // never indexed past their end, even if the device reports 0 or too many.
            s.state.groups = std::clamp(device.groups(), 1, int(CardState::MaxGroups));
            s.state.cardType = device.cardType();
            s.state.firmware = device.firmware();
        };
        hooks.report = [this, k](unsigned group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame) {
            apply(k, group, inputs, outputs, frame);
        };
        // Absence is logged once per card. absenceLogged is touched only on that card's worker
        // thread, so it needs no lock, and nothing here clears it, so later failed dials stay
        // silent.
        hooks.dialFailed = [this, k](int status) {
            Slot &s = *cardSlots[std::size_t(k)];
            if (s.absenceLogged)
                return;
            s.absenceLogged = true;
            log(LogEvent(k, "absent")
                    .add("name", s.info.name)
                    .add("address", s.info.location.text())
                    .add("status", status)
                    .add("text", CommandResult::of(status).text));
        };
        hooks.finished = [this, k](const HubCommand &command, int status, CardWorker::Completion done) {
            finished(k, command, status, std::move(done));
        };
        // The hooks find their slot through cardSlots by index k rather than capturing it, so they
        // reach the Slot pushed just below.
        slot->worker = std::make_unique<CardWorker>(k, cards[k].location, factory, std::move(hooks), options.redialMs,
                                                    options.commandLimit);
        cardSlots.push_back(std::move(slot));
    }
}

CardHub::~CardHub()
{
    stop();
}

void CardHub::start()
{
    if (started)
        return;
    started = true;
    thread = std::thread([this] { run(); });
    for (auto &slot : cardSlots)
        slot->worker->start();
}

void CardHub::stop()
{
    // Set first so that link changes raised while the cards close are not logged (see linkEvent).
    closing = true;
    // The hub's thread first: the cards closing below are no link changes
    // to tell. What they still report stays in the inbox.
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        stopping = true;
    }
    inboxWake.notify_all();
    // The hub's thread is joined before the workers stop, so it is no longer running poll() while
    // the devices close.
    if (thread.joinable())
        thread.join();
    for (auto &slot : cardSlots)
        slot->worker->stop();
    // Tasks left by later() that the hub's thread never ran, such as write log lines, run here
    // instead after every worker has stopped.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        tasks.swap(deferred);
    }
    for (const auto &task : tasks)
        task();
    // Writes still waiting for their report are answered with the result stored when the card
    // confirmed them. Each done is called outside the card's lock.
    for (auto &slot : cardSlots) {
        std::vector<Pending> left;
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            left.swap(slot->pending);
        }
        for (Pending &p : left)
            p.done(p.result);
    }
}

const CardInfo &CardHub::info(int card) const
{
    return cardSlots[std::size_t(card)]->info;
}

int CardHub::findCard(const QString &name) const
{
    for (const auto &slot : cardSlots) {
        if (slot->info.name == name)
            return slot->info.index;
    }
    return -1;
}

int CardHub::findUnit(int unit) const
{
    for (const auto &slot : cardSlots) {
        if (slot->info.unit == unit)
            return slot->info.index;
    }
    return -1;
}

CardState CardHub::state(int card) const
{
    const Slot &s = *cardSlots[std::size_t(card)];
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.state;
}

// Each card is locked and copied separately, so the cards' states may come from slightly different
// moments.
QVector<CardSnapshot> CardHub::snapshot() const
{
    QVector<CardSnapshot> all;
    all.reserve(int(cardSlots.size()));
    for (const auto &slot : cardSlots)
        all.append({slot->info, state(slot->info.index)});
    return all;
}

// The hub keeps only a weak_ptr, so the caller's shared_ptr alone keeps the subscription alive.
// hasSubscribers is only ever set here, never cleared.
std::shared_ptr<HubSubscription> CardHub::subscribe(std::size_t capacity, std::function<void()> notify)
{
    auto subscription = std::make_shared<HubSubscription>(capacity, std::move(notify));
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.push_back(subscription);
    hasSubscribers = true;
    return subscription;
}

std::uint64_t CardHub::reportsDropped() const
{
    std::lock_guard<std::mutex> lock(inboxMutex);
    return inboxDropped;
}

int CardHub::refusal(int card, const HubCommand &command) const
{
    // The checks run in order: card index, read-only, per-kind ranges, then the link. A malformed
    // command therefore gets its own status even while the card is away.
    if (card < 0 || card >= cardCount())
        return StatusBadComno;
    if (options.readOnly)
        return StatusNotSupported;
    const Slot &s = *cardSlots[std::size_t(card)];
    bool linkUp;
    int lines;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        linkUp = s.state.linkUp;
        lines = s.state.lines();
    }
    switch (command.kind) {
    case HubCommand::Kind::Write:
        if (command.line < 0 || command.line >= lines)
            return StatusBadBitno;
        break;
    case HubCommand::Kind::WriteLines:
        if (command.line < 0 || command.levels.empty() || command.line + int(command.levels.size()) > lines)
            return StatusBadBitno;
        break;
    case HubCommand::Kind::Pulse:
    case HubCommand::Kind::PulseStop:
        if (command.port < 0 || command.port >= CardState::Pulsers)
            return StatusBadPulserPort;
        break;
    case HubCommand::Kind::DelayOff:
        // A delay-off needs a valid unit and a count from 1 to 9.
        if (!DelayOffUnit::isValid(command.delayUnit) || command.delayCount < 1 || command.delayCount > 9)
            return StatusBadSecondEvery;
        break;
    }
    // Never kept for later: a command for a card that is away fails now.
    return linkUp ? -1 : int(StatusLinkDown);
}

void CardHub::submit(int card, HubCommand command, Completion done)
{
    // A refused command is answered on the caller's thread before inFlight is touched.
    if (const int status = refusal(card, command); status >= 0)
        return done(CommandResult::of(status));
    // Counted before enqueueing so that run() shortens its wait to LaterMs while the answer is
    // under way.
    ++inFlight;
    // done is kept behind a shared_ptr because the lambda holding a copy is moved into enqueue.
    // When enqueue refuses, done is still reachable here to answer with StatusLinkDown.
    auto shared = std::make_shared<Completion>(std::move(done));
    if (!cardSlots[std::size_t(card)]->worker->enqueue(std::move(command), [shared](const CommandResult &r) { (*shared)(r); })) {
        --inFlight;
        (*shared)(CommandResult::of(StatusLinkDown));
    }
}

CommandResult CardHub::execute(int card, HubCommand command)
{
    if (const int status = refusal(card, command); status >= 0)
        return CommandResult::of(status);
    int status;
    ++inFlight;
    // runHere fails when the worker is busy. inFlight is undone first because submit() counts the
    // command again, and this thread then blocks on its future.
    if (!cardSlots[std::size_t(card)]->worker->runHere(command, status)) {
        --inFlight;
        return submit(card, std::move(command)).get();
    }
    std::promise<CommandResult> answer;
    // finished may park the answer in pending until a report shows the write. The promise is
    // captured by reference because get() below does not return before it is set.
    finished(card, command, status, [&answer](const CommandResult &r) { answer.set_value(r); });
    return answer.get_future().get();
}

std::future<CommandResult> CardHub::submit(int card, HubCommand command)
{
    // The promise sits in a shared_ptr because Completion is a std::function, which needs a
    // copyable target.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> result = promise->get_future();
    submit(card, std::move(command), [promise](const CommandResult &r) { promise->set_value(r); });
    return result;
}

void CardHub::apply(int card, unsigned group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame)
{
    Slot &s = *cardSlots[std::size_t(card)];
    HubEvent e;
    e.card = card;
    e.report = makeCardReport(hostMonotonicUs(), frame, group, inputs, outputs);
    Ready ready;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        CardState &st = s.state;
        // A report for a group past the card's group count is dropped without touching counters or
        // pending writes.
        if (int(group) >= st.groups)
            return;
        // A report is the card answering, whatever the next look at the
        // link finds.
        if (!st.linkUp) {
            st.linkUp = true;
            queue(linkEvent(card, true));
        }
        st.answered = true;
        e.inputsBefore = st.inputs[group];
        e.outputsBefore = st.outputs[group];
        // st.frame is -1 after a link drop or before the first report, and then no frames are
        // counted as lost.
        e.lost = st.frame >= 0 ? framesMissed(quint32(st.frame), frame) : 0;
        st.frame = int(frame);
        st.inputs[group] = inputs;
        st.outputs[group] = outputs;
        st.counters.reports += 1;
        st.counters.reportsLost += std::uint64_t(e.lost);
        st.counters.lastReportUs = e.report.timeUs;
        // Queued under the card's lock, so this card's events keep the order its state changed in.
        queue(e);
        // stable_partition moves the writes this report now shows to the end while keeping the
        // others in order. They are answered after the lock is released, because a completion that
        // calls state() would otherwise block on the non-recursive mutex.
        auto shown = std::stable_partition(s.pending.begin(), s.pending.end(),
                                           [&st](const Pending &p) { return !p.shownBy(st); });
        for (auto it = shown; it != s.pending.end(); ++it)
            ready.emplace_back(std::move(it->done), it->result);
        s.pending.erase(shown, s.pending.end());
    }
    for (auto &[done, result] : ready)
        done(result);
}

// Called with a card's lock held, and it takes inboxMutex inside it. hasSubscribers is read
// without inboxMutex.
void CardHub::queue(const HubEvent &event)
{
    // Nobody to tell: waking the hub's thread would only compete with the
    // answers on their way out.
    if (!hasSubscribers)
        return;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        // When the inbox is full, the newest event is dropped and counted. The card's state
        // already holds what the event carried.
        if (inbox.size() >= options.inboxLimit) {
            ++inboxDropped;
            return;
        }
        wasEmpty = inbox.empty();
        inbox.push_back(event);
    }
    // Only the empty-to-non-empty change needs a wake-up, because the wait predicate in run()
    // returns at once while the inbox holds events.
    if (wasEmpty)
        inboxWake.notify_one();
}

void CardHub::run()
{
    std::vector<HubEvent> batch;
    std::vector<std::function<void()>> tasks;
    Ready ready;
    const auto pollEvery = std::chrono::milliseconds(options.pollMs);
    Clock::time_point nextPoll = Clock::now();
    Clock::time_point nextRate = nextPoll + std::chrono::seconds(1);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(inboxMutex);
            // While commands are in flight or tasks are deferred, the wait ends within LaterMs.
            // With pollMs 250 and a write under way, the thread still wakes every 5 ms.
            const auto until = inFlight > 0 || !deferred.empty()
                                   ? std::min(nextPoll, Clock::now() + std::chrono::milliseconds(LaterMs))
                                   : nextPoll;
            inboxWake.wait_until(lock, until, [this] { return stopping || !inbox.empty(); });
            if (stopping)
                return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextPoll) {
            const bool rates = now >= nextRate;
            poll(ready, rates);
            // nextPoll never falls behind now. With nextPoll at 1000 ms, pollEvery 250 and a pass
            // at 1600, it becomes 1600, so one more poll follows and the schedule resumes near
            // 1850, with no burst of catch-up polls.
            nextPoll = std::max(nextPoll + pollEvery, now);
            if (rates)
                nextRate = now + std::chrono::seconds(1);
        }
        {
            std::lock_guard<std::mutex> lock(inboxMutex);
            // Both lists are swapped out under the lock, so publishing, tasks and answers run
            // without inboxMutex while apply() and later() keep queuing.
            batch.swap(inbox);
            tasks.swap(deferred);
        }
        publish(batch);
        batch.clear();
        for (const auto &task : tasks)
            task();
        tasks.clear();
        // ready holds the writes poll() found past their deadline, answered with their stored
        // result.
        for (auto &[done, result] : ready)
            done(result);
        ready.clear();
    }
}

// Called with the card's lock held, from apply() and poll().
HubEvent CardHub::linkEvent(int card, bool up) const
{
    HubEvent e;
    e.kind = HubEvent::Kind::Link;
    e.card = card;
    e.report.timeUs = hostMonotonicUs();
    e.linkUp = up;
    // A card still opening while the gateway closes is no news.
    if (!closing) {
        const Slot &s = *cardSlots[std::size_t(card)];
        log(LogEvent(card, "link").add("name", s.info.name).add("state", up ? QStringLiteral("up") : QStringLiteral("down")));
    }
    return e;
}

void CardHub::poll(Ready &ready, bool rates)
{
    const Clock::time_point now = Clock::now();
    for (auto &slot : cardSlots) {
        Slot &s = *slot;
        // device is null while the factory cannot make it; such a card counts as not connected and
        // shows no generator running.
        const std::shared_ptr<CardDevice> device = s.worker->device();
        const bool connected = device && device->isConnected();
        std::uint8_t busy = 0;
        if (device) {
            for (int p = 0; p < CardState::Pulsers; ++p)
                busy |= device->pulserBusy(unsigned(p)) == 1 ? std::uint8_t(1u << p) : 0;
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            CardState &st = s.state;
            // The card type and firmware are filled in whenever the state still holds a negative
            // card type and a device exists.
            if (device && st.cardType < 0) {
                st.cardType = device->cardType();
                st.firmware = device->firmware();
            }
            st.pulsersBusy = busy;
            if (connected != st.linkUp) {
                queue(linkEvent(s.info.index, connected));
                st.linkUp = connected;
                if (!connected) {
                    st.counters.linkDrops += 1;
                    // The card may count from the start again once back: no gap to count.
                    st.frame = -1;
                }
            }
            if (rates) {
                // The rate is reports since the previous rate pass, about one second apart: 1200
                // then 1350 gives 150 per second.
                st.reportsPerSecond = double(st.counters.reports - s.reportsAtRate);
                s.reportsAtRate = st.counters.reports;
            }
            // Writes past their deadline move to the end and are answered by run() after this
            // loop, outside every lock.
            auto expired = std::stable_partition(s.pending.begin(), s.pending.end(),
                                                 [now](const Pending &p) { return p.deadline > now; });
            for (auto it = expired; it != s.pending.end(); ++it)
                ready.emplace_back(std::move(it->done), it->result);
            s.pending.erase(expired, s.pending.end());
        }
    }
}

void CardHub::publish(const std::vector<HubEvent> &events)
{
    if (events.empty())
        return;
    std::vector<std::shared_ptr<HubSubscription>> live;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        // Dead subscriptions are pruned while the live ones are collected. Pushing happens after
        // subscribersMutex is released, so a slow subscriber's notify never blocks subscribe().
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                         [&live](const std::weak_ptr<HubSubscription> &w) {
                                             auto s = w.lock();
                                             if (!s)
                                                 return true;
                                             live.push_back(std::move(s));
                                             return false;
                                         }),
                          subscribers.end());
    }
    for (const auto &subscription : live)
        subscription->push(events);
}

void CardHub::finished(int card, const HubCommand &command, int status, Completion done)
{
    Slot &s = *cardSlots[std::size_t(card)];
    const CommandResult result = CommandResult::of(status);
    const bool isWrite = command.kind == HubCommand::Kind::Write || command.kind == HubCommand::Kind::WriteLines;
    Pending pending;
    // Each written line maps to group line / LinesPerGroup and bit line % LinesPerGroup. The mask
    // marks the bit, and levels holds it set for on and cleared for off.
    if (isWrite && status == StatusOk) {
        const int first = command.line;
        const std::size_t count = command.kind == HubCommand::Kind::Write ? 1 : command.levels.size();
        for (std::size_t i = 0; i < count; ++i) {
            const int line = first + int(i);
            const bool level = command.kind == HubCommand::Kind::Write ? command.on : bool(command.levels[i]);
            const std::size_t g = std::size_t(line / CardState::LinesPerGroup);
            const std::uint32_t bit = 1u << (line % CardState::LinesPerGroup);
            pending.mask[g] |= bit;
            pending.levels[g] = level ? pending.levels[g] | bit : pending.levels[g] & ~bit;
        }
    }
    const std::shared_ptr<CardDevice> device = s.worker->device();
    std::uint8_t busy = 0;
    // After a pulse command the generators are read at once, so the state shows a train running
    // without waiting for the next poll.
    if (device && (command.kind == HubCommand::Kind::Pulse || command.kind == HubCommand::Kind::PulseStop)) {
        for (int p = 0; p < CardState::Pulsers; ++p)
            busy |= device->pulserBusy(unsigned(p)) == 1 ? std::uint8_t(1u << p) : 0;
    }
    const bool confirmedWrite = isWrite && status == StatusOk;
    // The report that confirmed the write is being handed over on the
    // card's own thread at this moment: a few yields mostly see it arrive,
    // which costs less than sleeping until it does.
    for (int i = 0; confirmedWrite && i < 50; ++i) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (pending.shownBy(s.state))
                break;
        }
        std::this_thread::yield();
    }
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.state.counters.writes += 1;
        // writes counts every finished command, including pulses and delay-offs, not only line
        // writes.
        if (status != StatusOk)
            s.state.counters.failedWrites += 1;
        if (device && (command.kind == HubCommand::Kind::Pulse || command.kind == HubCommand::Kind::PulseStop))
            s.state.pulsersBusy = busy;
        // The answer waits until reads show the write: the report that
        // confirmed it may still be on its way to the hub.
        if (confirmedWrite && !pending.shownBy(s.state)) {
            pending.result = result;
            pending.done = std::move(done);
            pending.deadline = Clock::now() + std::chrono::milliseconds(options.confirmWaitMs);
            s.pending.push_back(std::move(pending));
            waiting = true;
        }
    }
    if (!waiting)
        done(result);
    // Written by the hub's thread: the answer goes out first.
    if (logSink) {
        // The log line is left to the hub's thread, and command is captured by copy because the
        // caller's reference ends with this call.
        later([this, card, command, result] {
            log(LogEvent(card, "write")
                    .add("name", info(card).name)
                    .add("command", command.describe())
                    .add("origin", command.origin)
                    .add("status", result.status)
                    .add("text", result.text));
        });
    }
    // Decremented last, after later() has queued its task, so run() still wakes within LaterMs to
    // write the log line.
    --inFlight;
}

void CardHub::later(std::function<void()> task)
{
    // No wake-up: the hub's thread looks every few milliseconds while
    // commands are under way, and waking it now would compete with the
    // answer on its way out.
    std::lock_guard<std::mutex> lock(inboxMutex);
    deferred.push_back(std::move(task));
}

void CardHub::log(const LogEvent &event) const
{
    if (logSink)
        logSink(event);
}
