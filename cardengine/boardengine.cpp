/*
 * Emulates a card's controller loop as a state machine driven one pass at a time. Bytes pushed
 * into a receive ring are taken one per pass and assembled into fixed-size frames; a frame whose
 * checksum matches is unscrambled and executed as a command. Commands can set outputs, report
 * words, start a timed switch-off of output bit 0, or set up pulse generators. Each pass counts a
 * half-millisecond tick from the clock, receives, turns whole milliseconds into heartbeat,
 * input-scan and pulse timing, and reports changed words. Every reply is built in the one shared
 * tx buffer by beginReply and putWord and is sent by sendTx. skipIdlePasses and nextDueNs use
 * quietTicks to run counting-only passes in one go.
 */
#include "cardengine/boardengine.h"

#include "protocol/boardframe.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Elapsed counters stop at their top instead of wrapping back below the
// phase length.
u16 addSaturated(u16 value, u16 d)
{
    // Summed in 32 bits, so 65000 + 1000 gives 65535 rather than 464.
    return u16(std::min<u32>(u32(value) + d, 0xFFFF));
}

} // namespace

// passes is atomic and has no member initializer, so it is set here; every other field starts from
// its initializer in the header.
BoardEngine::State::State()
    : passes(0)
{
}

// own is declared before s, so the State already exists when s is bound to *own.
BoardEngine::BoardEngine(Clock &clock, Bridge &bridge)
    : own(std::make_unique<State>()), s(*own), clock(clock), bridge(bridge)
{
}

// own stays empty here; the engine only refers to the caller's state.
BoardEngine::BoardEngine(State &state, Clock &clock, Bridge &bridge)
    : s(state), clock(clock), bridge(bridge)
{
}

BoardEngine::~BoardEngine() = default;

void BoardEngine::receive(const std::uint8_t *data, std::size_t size)
{
    // The ring discards bytes while it is not accepting, that is before startUp and after
    // shutDown.
    s.rx.push(data, size);
}

void BoardEngine::startUp()
{
    // Only group 0 is brought up; quietTicks reads groupCount != GroupCount as work for the next
    // pass.
    s.groupCount = 1;
    s.inLines[0] = LinesPerGroup;
    s.outLines[0] = LinesPerGroup;
    // A non-zero replyTail makes sendTx send the tail byte after the frame, FrameSize + 1 bytes in
    // all.
    s.replyTail = 1;
    scanInputs(0);
    reportOutputs(0);
    // Setting the last-reported words to what was just scanned keeps the first changeDetection
    // from reporting the same state again.
    s.inputstatus_last[0] = s.inputstatus[0];
    s.outputstatus_last[0] = s.outputstatus[0];
    // fromStart restarts the frame number at 0 for this report only.
    sendStateReport(0, false, true);

    // Clearing the ring before accepting again discards whatever was left from the previous run.
    s.rx.dropAll();
    s.rxLength = 0;
    s.rx.setAccepting(true);

    s.clockOriginNs = clock.nowNs();
    // passNs is measured from clockOriginNs, so the first tick falls due one TickNs after
    // start-up.
    s.nextTickNs = TickNs;
    // A switch-off still running goes on by this run's clock, as if asked
    // for as long before the start as it has counted so far.
    s.delayOffFromNs = -delayOffCounted() * TickNs;
    // The millisecond count reached in earlier runs is the reference, so a
    // restart does not look like a long pause to the timers.
    s.lastMs = s.msCount;
}

void BoardEngine::pass()
{
    // Only the engine writes passes, so a relaxed load and store serve; other threads just read
    // it.
    s.passes.store(s.passes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The tick comes first so that elapsedStep sees this pass's millisecond, and changeDetection
    // runs after receiveStep, so an output set by a request is reported in the same pass.
    tickStep();
    bridge.yieldPass();
    receiveStep();
    const u16 d = elapsedStep();
    changeDetection();
    // A tick is half a millisecond, so d is 0 on every other pass and the pulse phases are left
    // alone.
    if (d >= 1)
        pulseStep(d);
}

void BoardEngine::run(const std::atomic<bool> &stop)
{
    startUp();
    // stop is checked before every pass, including the first.
    while (!stop.load(std::memory_order_acquire))
        pass();
    shutDown();
}

void BoardEngine::shutDown()
{
    // The state is kept; the next startUp picks up the timers and outputs from here.
    s.rx.setAccepting(false);
}

namespace {
// A tick count beyond any real wait, meaning no switch-off event lies ahead.
constexpr std::int64_t FarAhead = std::int64_t(1) << 60;
}

// How many of the coming ticks, one a pass with nothing received, would only
// count time: the passes before the first that sends, switches an output,
// takes in changed inputs or ends a pulse phase. With clockBound the
// switch-off counts as it would in passes run at the clock reading atNs;
// without it, as fast as the ticks come (the earliest it can end).
// -1: the next pass does more whether a tick is due or not.
std::int64_t BoardEngine::quietTicks(std::int64_t atNs, bool clockBound)
{
    // Bytes to take, groups not yet up, milliseconds not yet taken by elapsedStep, or a scan
    // pending: each leaves the next pass more to do than counting.
    if (s.rx.pending() != 0 || s.groupCount != GroupCount || s.lastMs != s.msCount || s.scanDue
        || s.halfMsTicks > 1)
        return -1;
    for (int g = 0; g < GroupCount; ++g) {
        if (s.inputstatus[g] != s.inputstatus_last[g] || s.outputstatus[g] != s.outputstatus_last[g])
            return -1;
    }

    std::int64_t eventTick = FarAhead;
    if (s.delayOffTicks < DelayOffIdle) {
        if (s.delayOffTicks >= DelayOff::PeriodTicks)
            return -1;
        // The period count is compared after it grows, modulo 2^32.
        const u32 periodsLeft = s.delayOffSpan - s.delayOffPeriods;
        // Ticks until the period count reaches the span. Example: span 3, 1 period and 4 ticks
        // counted give 2 * PeriodTicks - 4. A span of 0 leaves periodsLeft 0, which is read as
        // 2^32 periods.
        const std::int64_t needed =
            (periodsLeft == 0 ? std::int64_t(1) << 32 : std::int64_t(periodsLeft)) * DelayOff::PeriodTicks
            - s.delayOffTicks;
        std::int64_t allowed = FarAhead;
        // The switch-off counts no faster than the clock since delayOffFromNs, so by atNs it can
        // count at most this many more ticks.
        if (clockBound)
            allowed = std::max<std::int64_t>(0, (atNs - s.delayOffFromNs) / TickNs + 1 - delayOffCounted());
        // An end the clock does not allow yet sets no bound here; a later call computes it again.
        if (needed <= allowed)
            eventTick = needed;
    }

    // Milliseconds from now until the first one that does more than count.
    std::int64_t eventMs = s.idleMs < HeartbeatMs ? HeartbeatMs - s.idleMs : 1;
    // Inputs that still match the last report make every scan a no-op, so only a change bounds the
    // wait by the next scan.
    if (readInputs(0) != s.inputstatus_last[0])
        eventMs = std::min<std::int64_t>(eventMs, s.inScanMs < InputScanMs ? InputScanMs - s.inScanMs : 1);
    for (int c = 0; c < PulseChannels; ++c) {
        if (!s.pgEnable[c])
            continue;
        u16 elapsed, length;
        switch (s.pgState[c]) {
        case PhasePrelude:
            elapsed = s.pgFirstElapsed[c];
            length = s.pgTimeFirst[c];
            break;
        case PhasePositive:
            elapsed = s.pgPositiveElapsed[c];
            length = s.pgTimePositive[c];
            break;
        case PhaseNegative:
            elapsed = s.pgNegativeElapsed[c];
            length = s.pgTimeNegative[c];
            break;
        default:
            continue;
        }
        // A phase already at or past its length ends on the next millisecond.
        eventMs = std::min<std::int64_t>(eventMs, elapsed < length ? length - elapsed : 1);
    }
    // Millisecond q is counted by tick 2q - halfMsTicks.
    eventTick = std::min(eventTick, 2 * eventMs - s.halfMsTicks);
    // The ticks before the event tick are quiet; an event at tick 1 gives 0.
    return eventTick - 1;
}

std::uint64_t BoardEngine::skipIdlePasses()
{
    passNs = clock.nowNs() - s.clockOriginNs;
    if (passNs < s.nextTickNs)
        return 0;
    // Example: passNs 2.5 ticks past nextTickNs owes 3 ticks, the due one and two more.
    const std::int64_t owed = (passNs - s.nextTickNs) / TickNs + 1;
    const std::int64_t n = std::min(owed, quietTicks(passNs, true));
    // A quiet count of -1 or 0 leaves the work to pass().
    if (n <= 0)
        return 0;

    if (s.delayOffTicks < DelayOffIdle) {
        const std::int64_t allowed =
            std::max<std::int64_t>(0, (passNs - s.delayOffFromNs) / TickNs + 1 - delayOffCounted());
        // n stops short of needed, and the clock allowance caps it as well, so the span is never
        // reached here; the switch-off only ever ends in tickStep.
        const std::int64_t total = s.delayOffTicks + std::min(n, allowed);
        s.delayOffPeriods += u32(total / DelayOff::PeriodTicks);
        s.delayOffTicks = u32(total % DelayOff::PeriodTicks);
    }
    // Example: halfMsTicks 1 plus n 4 gives 5 half-milliseconds, so 2 ms are counted and 1 half is
    // left over.
    const std::int64_t ms = (s.halfMsTicks + n) / 2;
    s.halfMsTicks = u32((s.halfMsTicks + n) % 2);
    s.msCount += u32(ms);
    // All these milliseconds are handled here, so elapsedStep must not see them as a gap.
    s.lastMs = s.msCount;
    s.nextTickNs += n * TickNs;
    s.idleMs = u16(s.idleMs + ms);
    // Samples taken in between found the inputs as reported.
    const std::int64_t firstScan = s.inScanMs < InputScanMs ? InputScanMs - s.inScanMs : 1;
    // Example: InputScanMs 6, inScanMs 4 and ms 9 give firstScan 2, samples at ms 2 and 8, and (9
    // - 2) % 6 = 1 left.
    s.inScanMs = ms >= firstScan ? u8((ms - firstScan) % InputScanMs) : u8(s.inScanMs + ms);
    for (int c = 0; c < PulseChannels; ++c) {
        if (!s.pgEnable[c])
            continue;
        // n stops before any phase would end, so no phase changes here.
        const u16 d = u16(ms);
        switch (s.pgState[c]) {
        case PhasePrelude:
            s.pgFirstElapsed[c] = addSaturated(s.pgFirstElapsed[c], d);
            break;
        case PhasePositive:
            s.pgPositiveElapsed[c] = addSaturated(s.pgPositiveElapsed[c], d);
            break;
        case PhaseNegative:
            s.pgNegativeElapsed[c] = addSaturated(s.pgNegativeElapsed[c], d);
            break;
        default:
            break;
        }
    }
    // The count grows as it would after n separate passes.
    s.passes.store(s.passes.load(std::memory_order_relaxed) + std::uint64_t(n), std::memory_order_relaxed);
    return std::uint64_t(n);
}

std::int64_t BoardEngine::nextDueNs()
{
    // Without the clock bound the switch-off is counted at full tick speed, which gives the
    // earliest time it could end.
    const std::int64_t quiet = quietTicks(0, false);
    // The lowest value tells the caller a pass is due at once.
    if (quiet < 0)
        return std::numeric_limits<std::int64_t>::min();
    // nextTickNs is the next tick, and the quiet ticks after it bring the time to the first one
    // that does more.
    return s.clockOriginNs + s.nextTickNs + quiet * TickNs;
}

void BoardEngine::tickStep()
{
    passNs = clock.nowNs() - s.clockOriginNs;
    // Before its tick is due a pass does no counting.
    if (passNs < s.nextTickNs)
        return;
    ++s.halfMsTicks;
    // After a stall the owed ticks are caught up one a pass. The switch-off
    // counts them no faster than the clock has run since it was asked for,
    // so time owed from before the request never shortens its span, and an
    // engine that lags behind still counts every tick it gets to.
    if (s.delayOffTicks < DelayOffIdle && delayOffCounted() <= (passNs - s.delayOffFromNs) / TickNs)
        ++s.delayOffTicks;
    // Two half ticks make one millisecond.
    if (s.halfMsTicks >= 2) {
        ++s.msCount;
        s.halfMsTicks = 0;
    }
    // A full period has been counted; the count starts again in the next period.
    if (s.delayOffTicks == DelayOff::PeriodTicks) {
        ++s.delayOffPeriods;
        s.delayOffTicks = 0;
        if (s.delayOffPeriods == s.delayOffSpan) {
            s.outputstatus[0] &= ~u32(1);
            s.delayOffTicks = DelayOffIdle;
            s.delayOffPeriods = 0;
            // high true matches output bit 0 being cleared.
            bridge.outputLevel(0, 0, true);
        }
    }
    // Only one tick is taken per pass, so after a stall each following pass catches up one more
    // until the clock is reached.
    s.nextTickNs += TickNs;
}

void BoardEngine::receiveStep()
{
    u8 byte;
    // Only one byte is taken per pass.
    if (!s.rx.pop(byte))
        return;
    if (s.rxLength < FrameSize)
        s.rxFrame[s.rxLength++] = byte;
    if (s.rxLength < FrameSize)
        return;
    if (!FrameChecksumMatches(s.rxFrame)) {
        // On a bad checksum the window moves on by one byte, keeping the last FrameSize - 1 bytes,
        // so the next byte completes a new candidate frame.
        std::memmove(s.rxFrame, s.rxFrame + 1, FrameSize - 1);
        s.rxLength = FrameSize - 1;
        return;
    }
    // execute resets rxLength, so the next frame starts empty.
    execute();
}

std::uint16_t BoardEngine::elapsedStep()
{
    u16 d = 0;
    if (s.msCount != s.lastMs) {
        // Modular difference: a 32-bit wrap of the counter costs nothing.
        d = u16(s.msCount - s.lastMs);
        s.lastMs = s.msCount;
    }

    // Summed in 32 bits so an idle count near the top cannot wrap.
    const u32 idle = u32(s.idleMs) + d;
    if (idle >= HeartbeatMs) {
        s.idleMs = 0;
        // The count restarts, so heartbeats come every HeartbeatMs while nothing else is sent.
        sendHeartbeat();
    } else {
        s.idleMs = u16(idle);
    }

    const u32 scan = u32(s.inScanMs) + u8(d);
    if (scan >= InputScanMs) {
        s.inScanMs = 0;
        // changeDetection, later in the same pass, does the sampling and clears the flag.
        s.scanDue = true;
    } else {
        s.inScanMs = u8(scan);
    }
    return d;
}

void BoardEngine::changeDetection()
{
    const int groups = std::min<int>(s.groupCount, GroupCount);
    for (int g = 0; g < groups; ++g) {
        if (s.scanDue)
            scanInputs(u8(g));
        if (s.inputstatus[g] != s.inputstatus_last[g] || s.outputstatus[g] != s.outputstatus_last[g]) {
            s.inputstatus_last[g] = s.inputstatus[g];
            s.outputstatus_last[g] = s.outputstatus[g];
            // counted makes this report advance the frame number.
            sendStateReport(u8(g), true, false);
            // Any report restarts the heartbeat wait.
            s.idleMs = 0;
        }
    }
    // Cleared only after every group has been scanned.
    s.scanDue = false;
}

void BoardEngine::pulseStep(std::uint16_t d)
{
    bool finished = false;
    for (int c = 0; c < PulseChannels; ++c) {
        if (!s.pgEnable[c])
            continue;
        // Channel c drives output bit c of group 0.
        const u32 bit = u32(1) << c;
        const u8 line = u8(c);
        switch (s.pgState[c]) {
        case PhasePrelude:
            s.pgFirstElapsed[c] = addSaturated(s.pgFirstElapsed[c], d);
            if (s.pgFirstElapsed[c] >= s.pgTimeFirst[c]) {
                // The first phase after the prelude follows the polarity; a positive phase sets
                // the bit and drives the line low.
                if (s.pgPositive[c]) {
                    s.outputstatus[0] |= bit;
                    s.pgState[c] = PhasePositive;
                    bridge.outputLevel(0, line, false);
                    s.pgPositiveElapsed[c] = 0;
                } else {
                    s.outputstatus[0] &= ~bit;
                    s.pgState[c] = PhaseNegative;
                    bridge.outputLevel(0, line, true);
                    s.pgNegativeElapsed[c] = 0;
                }
            }
            break;
        case PhasePositive:
            s.pgPositiveElapsed[c] = addSaturated(s.pgPositiveElapsed[c], d);
            if (s.pgPositiveElapsed[c] >= s.pgTimePositive[c]) {
                ++s.pgPositiveDone[c];
                s.pgPositiveElapsed[c] = 0;
                // Example: count 2 starting positive runs positive, negative, positive, negative
                // and then stops, leaving the bit cleared.
                if (s.pgPositiveDone[c] < s.pgCount[c] || s.pgNegativeDone[c] < s.pgCount[c]) {
                    s.outputstatus[0] &= ~bit;
                    s.pgState[c] = PhaseNegative;
                    bridge.outputLevel(0, line, true);
                    s.pgNegativeElapsed[c] = 0;
                } else if (s.pgCount[c] == EndlessPulses) {
                    s.pgPositiveDone[c] = 0;
                    s.pgNegativeDone[c] = 0;
                } else {
                    // The output stays at the level of the last phase.
                    s.pgEnable[c] = 0;
                    s.pgState[c] = PhasePrelude;
                    finished = true;
                }
            }
            break;
        case PhaseNegative:
            s.pgNegativeElapsed[c] = addSaturated(s.pgNegativeElapsed[c], d);
            if (s.pgNegativeElapsed[c] >= s.pgTimeNegative[c]) {
                s.pgNegativeElapsed[c] = 0;
                ++s.pgNegativeDone[c];
                if (s.pgPositiveDone[c] < s.pgCount[c] || s.pgNegativeDone[c] < s.pgCount[c]) {
                    s.outputstatus[0] |= bit;
                    s.pgState[c] = PhasePositive;
                    bridge.outputLevel(0, line, false);
                    s.pgPositiveElapsed[c] = 0;
                } else if (s.pgCount[c] == EndlessPulses) {
                    s.pgPositiveDone[c] = 0;
                    s.pgNegativeDone[c] = 0;
                } else {
                    s.pgEnable[c] = 0;
                    s.pgState[c] = PhasePrelude;
                    finished = true;
                }
            }
            break;
        default:
            break;
        }
    }
    if (finished) {
        // One report covers every channel that finished in this pass.
        s.replyStatus |= ReplyStatus::PulseReportBit;
        sendPulseReport(PulseReport::Finished);
        s.idleMs = 0;
    }
}

void BoardEngine::execute()
{
    u8 *f = s.rxFrame;
    // Accepted is the default status of any report this request sends.
    s.replyStatus = ReplyStatus::Accepted;
    s.rxLength = 0;
    // Unscrambled in place, so the bridge and the header check both see clear bytes.
    UnscrambleRequest(f);
    bridge.requestTaken(f);
    if (!RequestHeaderMatches(f)) {
        s.replyStatus = ReplyStatus::Idle;
        // A bad header is dropped without a reply.
        return;
    }

    const u8 g = f[RequestField::Param];
    // Only group 0 exists: a request naming another group is accepted and
    // otherwise left alone.
    const bool known = g < s.groupCount && g < GroupCount;
    switch (BoardCommand(f[RequestField::Command])) {
    case BoardCommand::SetBit:
        if (known) {
            const u8 line = u8(readBe32(f + RequestField::BitNumber) % LinesPerGroup);
            s.outputstatus[g] |= u32(1) << line;
            bridge.outputLevel(g, line, false);
        }
        break;
    case BoardCommand::ClearBit:
        if (known) {
            const u8 line = u8(readBe32(f + RequestField::BitNumber) % LinesPerGroup);
            s.outputstatus[g] &= ~(u32(1) << line);
            // Clearing bit 0 ends any switch-off still running.
            if (g == 0 && !(s.outputstatus[0] & 1))
                cancelDelayOff();
            bridge.outputLevel(g, line, true);
        }
        break;
    case BoardCommand::CancelDelayOff:
        cancelDelayOff();
        break;
    case BoardCommand::ReadGroup:
        if (known) {
            beginReply(ReplyStatus::Accepted, g);
            putWord(ReplyField::InputWord, s.inputstatus[g]);
            putWord(ReplyField::OutputWord, s.outputstatus[g]);
            sendTx();
            // The status is spent on this reply.
            s.replyStatus = ReplyStatus::Idle;
        }
        break;
    case BoardCommand::ReportState:
        if (known)
            sendStateReport(g, false, false);
        break;
    case BoardCommand::Resync:
        // Like startUp, except the frame number is kept and a 0 becomes 1.
        s.replyTail = 1;
        scanInputs(0);
        reportOutputs(0);
        s.inputstatus_last[0] = s.inputstatus[0];
        s.outputstatus_last[0] = s.outputstatus[0];
        sendStateReport(0, false, false);
        break;
    case BoardCommand::AllOnes:
        s.replyStatus = ReplyStatus::AllOnes;
        // The group byte is echoed as the parameter without a range check.
        beginReply(ReplyStatus::AllOnes, g);
        std::memset(s.txFrame + ReplyField::Data, AllOnesByte, FrameDataSize);
        sendTx();
        s.replyStatus = ReplyStatus::Idle;
        break;
    case BoardCommand::PulserSetup:
        setupPulses();
        break;
    case BoardCommand::StopAll:
        cancelDelayOff();
        // Pulses stop with their outputs left as they are.
        std::fill(std::begin(s.pgEnable), std::end(s.pgEnable), u8(0));
        sendStateReport(0, false, false);
        break;
    case BoardCommand::WriteGroup:
        if (known) {
            s.outputstatus[g] = readBe32(f + RequestField::OutputWord);
            if (g == 0 && !(s.outputstatus[0] & 1))
                cancelDelayOff();
            // Every line is written again; changeDetection then reports the new word.
            reportOutputs(g);
        }
        break;
    case BoardCommand::DelayOff100ms:
    case BoardCommand::DelayOff500ms:
    case BoardCommand::DelayOff1s:
        startDelayOff(BoardCommand(f[RequestField::Command]));
        break;
    case BoardCommand::MarkStatus07:
        // The status rides on the next reply that uses replyStatus.
        s.replyStatus = ReplyStatus::Marked07;
        break;
    case BoardCommand::MarkStatus03:
        s.replyStatus = ReplyStatus::Marked03;
        break;
    default:
        break;
    }
}

std::int64_t BoardEngine::delayOffCounted() const
{
    if (s.delayOffTicks >= DelayOffIdle)
        return 0;
    // Example: 2 periods and 5 ticks give 2 * PeriodTicks + 5.
    return std::int64_t(s.delayOffPeriods) * DelayOff::PeriodTicks + s.delayOffTicks;
}

void BoardEngine::startDelayOff(BoardCommand unit)
{
    s.outputstatus[0] |= 1;
    s.delayOffTicks = 0;
    s.delayOffPeriods = 0;
    // Counting begins from this pass's clock reading.
    s.delayOffFromNs = passNs;
    bridge.outputLevel(0, 0, false);
    // Example: Param 0 gives span 0, and the period count must wrap before it matches.
    s.delayOffSpan = u32(s.rxFrame[RequestField::Param]) * DelayOff::periodsPerUnit(unit);
}

void BoardEngine::cancelDelayOff()
{
    // The output bit keeps its level.
    s.delayOffTicks = DelayOffIdle;
}

void BoardEngine::setupPulses()
{
    const u8 *f = s.rxFrame;
    const u8 selector = f[RequestField::Param] & PulseSelector::ChannelBits;
    const u8 positive = (f[RequestField::Param] & PulseSelector::PolarityBits) != 0 ? 1 : 0;
    const u16 count = readBe16(f + RequestField::PulseCount);
    const u16 timePositive = readBe16(f + RequestField::PulsePositiveMs);
    const u16 timeNegative = readBe16(f + RequestField::PulseNegativeMs);
    const u16 timeFirst = readBe16(f + RequestField::PulseFirstMs);
    for (int c = 0; c < PulseChannels; ++c) {
        // One selector value picks every channel; any other picks the channel named by its mask
        // bits.
        if (selector != PulseSelector::AllChannels && c != (selector & PulseSelector::ChannelMask))
            continue;
        // A count of 0 disables the channel but still stores its settings.
        s.pgEnable[c] = count != 0 ? 1 : 0;
        s.pgCount[c] = count;
        s.pgTimePositive[c] = timePositive;
        s.pgTimeNegative[c] = timeNegative;
        s.pgTimeFirst[c] = timeFirst;
        s.pgPositive[c] = positive;
        s.pgPositiveDone[c] = 0;
        s.pgNegativeDone[c] = 0;
        s.pgPositiveElapsed[c] = 0;
        s.pgNegativeElapsed[c] = 0;
        s.pgFirstElapsed[c] = 0;
        s.pgState[c] = PhasePrelude;
    }
    s.replyStatus = ReplyStatus::PulseSetup;
    sendPulseReport(PulseReport::SetUp);
    s.idleMs = 0;
}

std::uint32_t BoardEngine::readInputs(std::uint8_t group)
{
    // Lines are capped at LinesPerGroup so the shift stays inside 32 bits.
    const int lines = std::min<int>(s.inLines[group], LinesPerGroup);
    u32 word = 0;
    for (int i = 0; i < lines; ++i) {
        if (bridge.inputLevel(group, u8(i)))
            word |= u32(1) << i;
    }
    return word;
}

void BoardEngine::scanInputs(std::uint8_t group)
{
    s.inputstatus[group] = readInputs(group);
}

void BoardEngine::reportOutputs(std::uint8_t group)
{
    const int lines = std::min<int>(s.outLines[group], LinesPerGroup);
    for (int i = 0; i < lines; ++i)
        bridge.outputLevel(group, u8(i), !(s.outputstatus[group] & (u32(1) << i)));
}

void BoardEngine::sendStateReport(std::uint8_t group, bool counted, bool fromStart)
{
    if (fromStart) {
        s.framenum = 0;
    } else {
        if (counted)
            ++s.framenum;
        // Frame number 0 marks the start-up report only: counting 255 + 1 wraps to 0, and that is
        // sent as 1.
        if (s.framenum == 0)
            s.framenum = 1;
    }
    beginReply(s.replyStatus, group);
    putWord(ReplyField::InputWord, s.inputstatus[group]);
    putWord(ReplyField::OutputWord, s.outputstatus[group]);
    sendTx();
    s.replyStatus = ReplyStatus::Idle;
}

void BoardEngine::sendPulseReport(std::uint8_t param)
{
    beginReply(s.replyStatus, param);
    for (int c = 0; c < PulseChannels; ++c)
        s.txFrame[ReplyField::PulseFlags + c] = s.pgEnable[c];
    sendTx();
    s.replyStatus = ReplyStatus::Idle;
}

void BoardEngine::sendHeartbeat()
{
    // The heartbeat leaves replyStatus for the next report.
    beginReply(ReplyStatus::Heartbeat, HeartbeatByte);
    sendTx();
}

void BoardEngine::beginReply(std::uint8_t status, std::uint8_t param)
{
    // Zeroed first, so any data bytes the reply leaves unset go out as 0.
    std::memset(s.txFrame, 0, sizeof s.txFrame);
    std::memcpy(s.txFrame, ReplyHeader, sizeof ReplyHeader);
    s.txFrame[ReplyField::FrameNo] = s.framenum;
    s.txFrame[ReplyField::Zero] = 0x00;
    // The sum wraps at 256; a reply with no request behind it uses the nonce of the last frame in
    // rxFrame.
    s.txFrame[ReplyField::Nonce] = u8(s.framenum + s.rxFrame[RequestField::Nonce]);
    s.txFrame[ReplyField::Status] = status;
    s.txFrame[ReplyField::Param] = param;
}

void BoardEngine::putWord(int at, std::uint32_t value)
{
    writeBe32(s.txFrame + at, value);
}

void BoardEngine::sendTx()
{
    // Only the frame is scrambled; the tail byte after it goes out as set.
    ScrambleReply(s.txFrame);
    s.txFrame[FrameSize] = ReplyTailByte;
    // replyTail is 0 until startUp, and then only the frame itself is sent.
    bridge.sendReply(s.txFrame, u8(FrameSize + std::min<u8>(s.replyTail, 1)));
}
