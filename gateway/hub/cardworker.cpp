/*
 * Runs one thread per card. start() launches run(), which dials through the factory while no
 * device is open and otherwise carries out queued jobs one at a time, passing each result to
 * hooks.finished outside the lock. All shared state (jobs, opened, busy, stopping, nextDial) sits
 * under one mutex. wake is notified when a job arrives, when a caller-thread command ends and when
 * stop begins. stop() joins the thread before failing the jobs left and releasing the device.
 */
#include "gateway/hub/cardworker.h"

#include "gateway/hub/cardstate.h"
#include "platform/core/boardstatus.h"

CardWorker::CardWorker(int index, CardLocation location, DeviceFactory factory, Hooks hooks, int redialMs,
                       std::size_t queueLimit)
    : index(index)
    , location(std::move(location))
    , factory(std::move(factory))
    , hooks(std::move(hooks))
    , redialMs(redialMs)
    , queueLimit(queueLimit)
{
}

CardWorker::~CardWorker()
{
    stop();
}

void CardWorker::start()
{
    thread = std::thread([this] { run(); });
}

void CardWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stopping is set under the lock so that the wait predicates in run() cannot miss it.
        stopping = true;
    }
    wake.notify_all();
    // After the thread has been joined, a second stop(), as from the destructor after an explicit
    // call, skips the join.
    if (thread.joinable())
        thread.join();
    // enqueue refuses once stopping is set, so no job can arrive after this swap; the ones taken
    // are completed outside the lock.
    std::deque<Job> left;
    std::shared_ptr<CardDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(jobs);
        device = std::move(opened);
    }
    for (Job &job : left)
        job.done(CommandResult::of(StatusNotOpen));
    // Its callbacks end here, before the hub that takes them goes.
    device.reset();
}

bool CardWorker::enqueue(HubCommand command, Completion done)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A full queue refuses the command; with queueLimit 0, every enqueue fails.
        if (stopping || jobs.size() >= queueLimit)
            return false;
        jobs.push_back({std::move(command), std::move(done)});
    }
    wake.notify_all();
    return true;
}

bool CardWorker::runHere(const HubCommand &command, int &status)
{
    std::shared_ptr<CardDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Running only when nothing is queued or in progress keeps one card's commands in order
        // and never overlapping. busy keeps run() from starting a job meanwhile.
        if (stopping || busy || !jobs.empty() || !opened)
            return false;
        busy = true;
        // The shared_ptr copy keeps the device alive if a failed dial clears opened during the
        // command.
        device = opened;
    }
    status = carryOut(*device, command);
    {
        std::lock_guard<std::mutex> lock(mutex);
        busy = false;
    }
    // Commands queued meanwhile are the worker's again.
    wake.notify_all();
    return true;
}

std::shared_ptr<CardDevice> CardWorker::device() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
}

void CardWorker::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // nextDial starts at the clock's epoch, so the first pass dials at once. After a failure,
        // dialing waits until redialMs have passed.
        if (!opened && Clock::now() >= nextDial) {
            lock.unlock();
            dial();
            lock.lock();
            continue;
        }
        // With a device, the wait lasts until a job or stop comes. Without one, it also ends at
        // nextDial so that the redial happens.
        if (jobs.empty() || busy) {
            const auto ready = [this] { return stopping || (!jobs.empty() && !busy); };
            if (opened)
                wake.wait(lock, ready);
            else
                wake.wait_until(lock, nextDial, ready);
            continue;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        const std::shared_ptr<CardDevice> device = opened;
        busy = true;
        lock.unlock();
        // Jobs that arrive while the card is away and before the next dial find no device and fail
        // at once with StatusLinkDown.
        const int status = device ? carryOut(*device, job.command) : int(StatusLinkDown);
        lock.lock();
        busy = false;
        lock.unlock();
        // The hook runs without the lock, since a hook that called enqueue would otherwise block
        // on the same non-recursive mutex.
        hooks.finished(job.command, status, std::move(job.done));
        lock.lock();
    }
}

void CardWorker::dial()
{
    // A null device from the factory counts as StatusOpenFailed and is redialled later.
    std::shared_ptr<CardDevice> device = factory(location, index);
    int status = StatusOpenFailed;
    if (device) {
        if (hooks.created)
            hooks.created(*device);
        // Seen from now on: the card reports while it is being opened, and
        // whoever looks at its link must find it then.
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = device;
        }
        // open runs without the lock, so reports delivered through hooks.report during opening do
        // not wait on this worker.
        status = device->open(hooks.report);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (status == StatusOk)
        return;
    // On failure, the device is dropped and the next dial is set redialMs from now.
    opened.reset();
    nextDial = Clock::now() + std::chrono::milliseconds(redialMs);
    if (hooks.dialFailed)
        hooks.dialFailed(status);
}

int CardWorker::carryOut(CardDevice &device, const HubCommand &c)
{
    switch (c.kind) {
    case HubCommand::Kind::Write:
        return device.writeBit(unsigned(c.line), c.on);
    case HubCommand::Kind::WriteLines:
        // Lines already at their level stay untouched: a packed register
        // switches only what it changes, each line confirmed in turn.
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            const int line = c.line + int(i);
            // The current level is read from the group's output word: group line / LinesPerGroup,
            // bit line % LinesPerGroup.
            const bool now = (device.outputWord(unsigned(line / CardState::LinesPerGroup)) >> (line % CardState::LinesPerGroup)) & 1u;
            if (now == c.levels[i])
                continue;
            const int status = device.writeBit(unsigned(line), c.levels[i]);
            // The first refusal ends the command; lines already switched stay switched.
            if (status != StatusOk)
                return status;
        }
        return StatusOk;
    case HubCommand::Kind::Pulse:
        return device.pulse(unsigned(c.port), c.positive, c.count, c.onMs, c.offMs, c.firstMs);
    case HubCommand::Kind::PulseStop:
        return device.pulseStop(unsigned(c.port));
    case HubCommand::Kind::DelayOff:
        return device.delayOff(static_cast<unsigned char>(c.delayUnit), static_cast<unsigned char>(c.delayCount));
    }
    // Reached only for a kind value outside the enum.
    return StatusNotSupported;
}
