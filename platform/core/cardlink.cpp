#include "platform/core/cardlink.h"

#include "platform/api/delayoffunit.h"
#include "platform/core/boardstatus.h"
#include "platform/core/connection.h"
#include "platform/core/transport.h"

#include <algorithm>
#include <utility>
#include <poll.h>

void CardLink::Waiter::addNonce(std::uint8_t nonce)
{
    if (nonceCount < int(sizeof nonces))
        nonces[nonceCount++] = nonce;
}

bool CardLink::Waiter::matches(const BoardReply &reply) const
{
    // A reply that carries one of our nonces was built after the card took
    // our request, so it shows the request's effect.
    const std::uint8_t nonce = reply.requestNonce();
    if (std::find(nonces, nonces + nonceCount, nonce) == nonces + nonceCount)
        return false;
    const BoardReply::Kind k = reply.kind();
    switch (kind) {
    case Kind::StateReport:
        return k == BoardReply::Kind::State;
    case Kind::OutputLevel:
        return k == BoardReply::Kind::State && reply.group() == group
               && ((reply.outputWord() & mask) != 0) == level;
    case Kind::PulseSetup:
        // The set-up report shows the channel enabled exactly when its count
        // is not 0: a check beyond the nonce against another host's set-up.
        return k == BoardReply::Kind::PulseSetup && reply.pulseEnabled(pulser) == level;
    }
    return false;
}

namespace {

// The card whose callback this thread is running, if any.
thread_local const CardLink *callbackOfThisThread = nullptr;

} // namespace

CardLink::CardLink(unsigned short comno, std::unique_ptr<Transport> transport)
    : CardLink(comno, std::move(transport), Timing())
{
}

CardLink::CardLink(unsigned short comno, std::unique_ptr<Transport> transport, Timing timing)
    : comno(comno)
    , timing(timing)
    , transport(std::move(transport))
    , nonceCounter(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^ (comno * 97u))
{
}

CardLink::~CardLink()
{
    if (thread.joinable()) {
        stopping = true;
        waker.wake();
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

int CardLink::open()
{
    std::unique_ptr<Connection> c = transport->connect(waker);
    if (!c)
        return StatusOpenFailed;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        connection = std::move(c);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        linkUp = true;
    }
    linkSince = Clock::now();
    thread = std::thread([self = shared_from_this()] { self->run(); });

    // A request that reaches a card still starting up is dropped by it; the
    // resynchronise request may be repeated safely.
    Waiter w;
    w.kind = Waiter::Kind::StateReport;
    if (transact(w, {BoardRequest::resync()}, timing.openMs, {BoardRequest::resync()}, timing.openRetryMs)
        != StatusOk) {
        close();
        return StatusOpenFailed;
    }
    return StatusOk;
}

void CardLink::close()
{
    setCallback(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
    }
    stateChanged.notify_all();
    waker.wake();
    if (thread.joinable()) {
        // Closed from inside its own callback: the thread ends by itself once
        // the callback returns, and owns this object until then. Closed from
        // inside another card's callback: that card may be closing this one
        // from ours right now, and joining would wait for ever.
        if (thread.get_id() == std::this_thread::get_id() || callbackOfThisThread)
            thread.detach();
        else
            thread.join();
    }
}

bool CardLink::answering() const
{
    return linkUp && anyReply && Clock::now() - lastReplyAt < std::chrono::milliseconds(timing.aliveMs);
}

bool CardLink::isConnected() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return answering();
}

int CardLink::currentFrameNo(std::uint8_t *out) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // An open line to a card that says nothing is not an answering card.
    if (!answering())
        return StatusLinkDown;
    if (out)
        *out = frameNo;
    return StatusOk;
}

std::uint32_t CardLink::inputWord(unsigned group) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return group < GroupCount ? inputs[group] : 0;
}

std::uint32_t CardLink::outputWord(unsigned group) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return group < GroupCount ? outputs[group] : 0;
}

int CardLink::outputBit(unsigned bitno) const
{
    const unsigned group = bitno / LinesPerGroup;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (group >= GroupCount)
        return 0;
    return (outputs[group] >> (bitno % LinesPerGroup)) & 1u;
}

int CardLink::writeBit(unsigned bitno, bool on)
{
    const unsigned group = bitno / LinesPerGroup;
    const unsigned line = bitno % LinesPerGroup;
    if (group >= GroupCount)
        return StatusBadBitno;
    Waiter w;
    w.kind = Waiter::Kind::OutputLevel;
    w.group = group;
    w.mask = 1u << line;
    w.level = on;
    const BoardRequest write = BoardRequest::writeBit(std::uint8_t(group), line, on);
    const BoardRequest read = BoardRequest::readGroup(std::uint8_t(group));
    bool unchanged;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        unchanged = ((outputs[group] & w.mask) != 0) == on;
    }
    // The card reports only changes; when there is none, a group read answers.
    // Without an answer (our picture of the outputs was out of date, or the
    // request was lost) both go again: setting a level twice does no harm.
    std::vector<BoardRequest> requests{write};
    if (unchanged)
        requests.push_back(read);
    return transact(w, requests, timing.confirmMs, {write, read}, timing.retryMs);
}

static_assert(DelayOffUnit::Tenth == int(BoardCommand::DelayOff100ms) && DelayOffUnit::Half == int(BoardCommand::DelayOff500ms)
                  && DelayOffUnit::Second == int(BoardCommand::DelayOff1s),
              "the library passes its delay-off unit on as the card's command");

int CardLink::delayOff(unsigned char secondevery, unsigned char count)
{
    BoardCommand unit;
    switch (secondevery) {
    case int(BoardCommand::DelayOff100ms):
    case int(BoardCommand::DelayOff500ms):
    case int(BoardCommand::DelayOff1s): unit = BoardCommand(secondevery); break;
    default: return StatusBadSecondEvery;
    }
    // Confirmed as a write is: by the report of output 0 going on, or, when
    // it is on already, by a group read. Only the read is asked again: a
    // second delay-off would start the span over, or switch output 0 on
    // again after a short span has ended.
    Waiter w;
    w.kind = Waiter::Kind::OutputLevel;
    w.group = 0;
    w.mask = 1u;
    w.level = true;
    const BoardRequest read = BoardRequest::readGroup(0);
    bool on;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        on = (outputs[0] & w.mask) != 0;
    }
    std::vector<BoardRequest> requests{BoardRequest::delayOff(unit, count)};
    if (on)
        requests.push_back(read);
    return transact(w, requests, timing.confirmMs, {read}, timing.retryMs);
}

int CardLink::pulserBusy(unsigned port, unsigned char *busy) const
{
    if (port >= unsigned(PulserCount))
        return StatusBadPulserPort;
    std::lock_guard<std::mutex> lock(stateMutex);
    // What the card last reported is no answer while it is not heard.
    if (!answering())
        return StatusLinkDown;
    if (busy)
        *busy = pulserEnabled[port] ? 1 : 0;
    return StatusOk;
}

int CardLink::pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t timePositive,
                    std::uint16_t timeNegative, std::uint16_t timeFirst)
{
    if (port >= unsigned(PulserCount))
        return StatusBadPulserPort;
    Waiter w;
    w.kind = Waiter::Kind::PulseSetup;
    w.pulser = int(port);
    w.level = count != 0;
    // Not repeated: a second set-up would start the train over.
    return transact(w,
                    {BoardRequest::pulserSetup(std::uint8_t(port), positive, count, timePositive,
                                               timeNegative, timeFirst)},
                    timing.confirmMs);
}

int CardLink::terminatePulser(unsigned port)
{
    if (port >= unsigned(PulserCount))
        return StatusBadPulserPort;
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        wasRunning = pulserEnabled[port];
    }
    // A set-up with count 0 stops this channel alone. It is sent even when
    // the channel looked idle, in case a report is still on its way.
    Waiter w;
    w.kind = Waiter::Kind::PulseSetup;
    w.pulser = int(port);
    w.level = false;
    const BoardRequest stop = BoardRequest::pulserSetup(std::uint8_t(port), false, 0, 0, 0, 0);
    const int status = transact(w, {stop}, timing.confirmMs, {stop}, timing.openRetryMs);
    if (status != StatusOk)
        return status;
    return wasRunning ? StatusOk : StatusNoPulser;
}

void CardLink::setCallback(KEL_DA_CALLBACK cb, void *user)
{
    std::unique_lock<std::mutex> lock(callbackMutex);
    callback = cb;
    callbackUser = cb ? user : nullptr;
    // A call in progress on the receive thread finishes before we return.
    // From inside the callback itself there is nothing to wait for; from
    // inside another card's callback we must not wait, as that card's
    // callback may be waiting for ours (no new call starts either way).
    if (!onReceiveThread() && !callbackOfThisThread)
        callbackIdle.wait(lock, [this] { return !calling; });
}

void CardLink::run()
{
    receiveThreadId = std::this_thread::get_id();
    while (!stopping) {
        if (!connection) {
            reconnect();
            continue;
        }
        pumpOnce(resyncPending ? timing.openRetryMs / 2 : idleWaitMs());
        dispatchEvents();
        if (resyncPending && connection && Clock::now() >= nextResync)
            sendResync();
        if (connection && silenceDeadline() < Clock::now())
            dropLink();
    }
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        connection.reset();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        linkUp = false;
    }
    // A later thread may get the same id.
    receiveThreadId = std::thread::id();
}

// When a link that brings nothing will count as dropped; far ahead when the
// transport sets no limit.
CardLink::Clock::time_point CardLink::silenceDeadline() const
{
    const int limit = transport->silenceLimitMs();
    if (limit <= 0)
        return Clock::time_point::max();
    std::lock_guard<std::mutex> lock(stateMutex);
    const Clock::time_point last = anyReply ? std::max(lastReplyAt, linkSince) : linkSince;
    return last + std::chrono::milliseconds(limit);
}

// A quiet link's thread sleeps until the silence check is due, at most a
// second: with many cards open, waking every few hundred milliseconds each
// was most of an idle process's work. Replies, sends and close wake it at
// once.
int CardLink::idleWaitMs() const
{
    const auto untilSilence =
        std::chrono::duration_cast<std::chrono::milliseconds>(silenceDeadline() - Clock::now()).count();
    return int(std::clamp<long long>(untilSilence + 1, 1, 1000));
}

void CardLink::reconnect()
{
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - Clock::now()).count();
    if (wait > 0) {
        pollfd p{waker.fd(), POLLIN, 0};
        ::poll(&p, 1, int(wait));
        return;
    }
    // Attempts start reconnectMs apart, however long a failing one takes.
    const Clock::time_point attempt = Clock::now();
    std::unique_ptr<Connection> c = transport->connect(waker);
    if (!c) {
        nextAttempt = attempt + std::chrono::milliseconds(timing.reconnectMs);
        return;
    }
    parser.reset();
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        connection = std::move(c);
    }
    linkSince = Clock::now();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        linkUp = true;
    }
    // The state report that answers brings the callback back to life. A
    // card still starting drops the request, so it goes again until then.
    resyncPending = true;
    sendResync();
}

void CardLink::sendResync()
{
    nextResync = Clock::now() + std::chrono::milliseconds(timing.openRetryMs);
    const BoardRequest::Wire wire = BoardRequest::resync().wire(nextNonce());
    sendBytes(wire.data(), wire.size());
}

bool CardLink::pumpOnce(int timeoutMs)
{
    if (!connection)
        return false;
    std::uint8_t buffer[1024];
    const long n = connection->receive(buffer, sizeof buffer, timeoutMs, waker);
    if (n < 0) {
        dropLink();
        return false;
    }
    if (n > 0)
        parser.feed(buffer, std::size_t(n), [this](const BoardReply &reply) { handleReply(reply); });
    return true;
}

void CardLink::dropLink()
{
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        connection.reset();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        linkUp = false;
        anyReply = false;
        ++linkGeneration;
    }
    stateChanged.notify_all();
    parser.reset();
    resyncPending = false;
    nextAttempt = Clock::now() + std::chrono::milliseconds(timing.reconnectMs);
}

void CardLink::handleReply(const BoardReply &reply)
{
    bool satisfiedAny = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        lastReplyAt = Clock::now();
        anyReply = true;
        frameNo = reply.frameNo();
        switch (reply.kind()) {
        case BoardReply::Kind::State: {
            resyncPending = false;
            const unsigned g = reply.group();
            if (g < GroupCount) {
                inputsLast[g] = inputs[g];
                outputsLast[g] = outputs[g];
                inputs[g] = reply.inputWord();
                outputs[g] = reply.outputWord();
                events.push_back({g, inputs[g], outputs[g], inputsLast[g], outputsLast[g], reply.frameNo()});
            }
            break;
        }
        case BoardReply::Kind::PulseSetup:
        case BoardReply::Kind::PulseFinished:
            for (int c = 0; c < PulserCount; ++c)
                pulserEnabled[c] = reply.pulseEnabled(c);
            break;
        case BoardReply::Kind::Heartbeat:
        case BoardReply::Kind::AllOnes:
            break;
        }
        for (Waiter *w : waiters) {
            if (!w->satisfied && w->matches(reply)) {
                w->satisfied = true;
                satisfiedAny = true;
            }
        }
    }
    if (satisfiedAny)
        stateChanged.notify_all();
}

void CardLink::dispatchEvents()
{
    // Replies taken in while a request waits inside the callback are queued
    // and delivered once that callback has returned, never nested.
    if (dispatching)
        return;
    dispatching = true;
    while (!events.empty()) {
        const CallbackEvent event = events.front();
        events.pop_front();
        invokeCallback(event);
    }
    dispatching = false;
}

void CardLink::invokeCallback(const CallbackEvent &e)
{
    KEL_DA_CALLBACK f;
    void *user;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        f = callback;
        user = callbackUser;
        if (!f)
            return;
        calling = true;
    }
    const CardLink *outer = std::exchange(callbackOfThisThread, this);
    f(user, comno, e.group, e.input, e.output, e.inputLast, e.outputLast, e.frameNo);
    callbackOfThisThread = outer;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        calling = false;
    }
    callbackIdle.notify_all();
}

std::uint8_t CardLink::nextNonce()
{
    return static_cast<std::uint8_t>(nonceCounter.fetch_add(1));
}

bool CardLink::sendBytes(const std::uint8_t *data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    return connection && connection->send(data, size, timing.confirmMs);
}

bool CardLink::onReceiveThread() const
{
    return receiveThreadId.load() == std::this_thread::get_id();
}

bool CardLink::sendRequests(Waiter &w, const std::vector<BoardRequest> &requests)
{
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const BoardRequest &r : requests) {
            const std::uint8_t nonce = nextNonce();
            w.addNonce(nonce);
            const BoardRequest::Wire wire = r.wire(nonce);
            bytes.insert(bytes.end(), wire.begin(), wire.end());
        }
    }
    return sendBytes(bytes.data(), bytes.size());
}

int CardLink::transact(Waiter &w, const std::vector<BoardRequest> &requests, int timeoutMs,
                       const std::vector<BoardRequest> &retry, int retryMs)
{
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (stopping)
            return StatusNotOpen;
        if (!linkUp)
            return StatusLinkDown;
        generation = linkGeneration;
        waiters.push_back(&w);
    }
    const auto unregister = [this, &w] {
        std::lock_guard<std::mutex> lock(stateMutex);
        waiters.erase(std::remove(waiters.begin(), waiters.end(), &w), waiters.end());
    };
    if (!sendRequests(w, requests)) {
        unregister();
        return StatusWriteFailed;
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const bool retrying = !retry.empty() && retryMs > 0;
    auto retryAt = start + std::chrono::milliseconds(retryMs);
    const bool inlineRead = onReceiveThread();
    int result = StatusTimeout;
    for (;;) {
        const auto until = retrying ? std::min(deadline, retryAt) : deadline;
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            const auto done = [&] { return w.satisfied || stopping || linkGeneration != generation; };
            if (!inlineRead)
                stateChanged.wait_until(lock, until, done);
            if (w.satisfied) {
                result = StatusOk;
                break;
            }
            if (stopping) {
                result = StatusNotOpen;
                break;
            }
            if (linkGeneration != generation) {
                result = StatusLinkDown;
                break;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (retrying && now >= retryAt) {
            retryAt = now + std::chrono::milliseconds(retryMs);
            sendRequests(w, retry);
        }
        if (inlineRead) {
            // Called from the callback: nobody else reads the link, so read it here.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            pumpOnce(int(std::max<long long>(1, ms)));
        }
    }
    unregister();
    return result;
}
