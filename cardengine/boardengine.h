#pragma once

#include "cardengine/receivering.h"
#include "protocol/boardframe.h"
#include "protocol/framecodec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The card's microcontroller as a plain state machine: fed bytes, asked to run
// one pass at a time, given the time by a monotonic clock and talking to the
// outside through a bridge. It knows nothing of threads or sockets.
//
// The state can live outside the engine object, so one process-wide state can
// be run by engine objects created for each run of a loop.
class BoardEngine
{
public:
    // The card's shape, as the protocol names it.
    static constexpr int GroupCount = CardGeometry::GroupCount;
    static constexpr int LinesPerGroup = CardGeometry::LinesPerGroup;
    static constexpr int PulseChannels = CardGeometry::PulseChannels;
    static constexpr std::uint16_t EndlessPulses = ::EndlessPulses;

    static constexpr std::uint32_t DelayOffIdle = 5000;
    static constexpr std::int64_t TickNs = 500000;
    static constexpr std::uint16_t HeartbeatMs = 2000;
    static constexpr std::uint8_t InputScanMs = 6;

    // Pulse generator phases (pgState).
    static constexpr std::uint8_t PhasePrelude = 0;
    static constexpr std::uint8_t PhasePositive = 10;
    static constexpr std::uint8_t PhaseNegative = 40;

    // Monotonic time in nanoseconds; only differences matter.
    class Clock
    {
    public:
        virtual ~Clock() = default;
        virtual std::int64_t nowNs() = 0;
    };

    class Bridge
    {
    public:
        virtual ~Bridge() = default;
        // Current state of an input line (true = set).
        virtual bool inputLevel(std::uint8_t group, std::uint8_t line) = 0;
        // An output line changed or is being reported; high is true when the
        // output bit is 0.
        virtual void outputLevel(std::uint8_t group, std::uint8_t line, bool high) = 0;
        // One reply: buf is the engine's reply buffer and is rewritten by the
        // next reply, so a receiver that keeps the bytes copies them here.
        virtual void sendReply(const std::uint8_t *buf, std::uint8_t size) = 0;
        // Called once per pass, between the tick and the receive step.
        virtual void yieldPass() {}
        // A frame with a matching checksum was taken in; clearFrame is its
        // unscrambled bytes (header not checked). Told before anything the
        // frame causes.
        virtual void requestTaken(const std::uint8_t *clearFrame) { (void)clearFrame; }
    };

    struct State
    {
        State();

        std::uint8_t groupCount = 0;
        std::uint32_t inputstatus[GroupCount] = {};
        std::uint32_t inputstatus_last[GroupCount] = {};
        std::uint32_t outputstatus[GroupCount] = {};
        std::uint32_t outputstatus_last[GroupCount] = {};
        std::uint8_t inLines[GroupCount] = {};
        std::uint8_t outLines[GroupCount] = {};
        std::uint8_t framenum = 0;
        std::uint8_t replyStatus = 0;
        std::uint8_t replyTail = 0;

        ReceiveRing rx; // rxRing, rxWrite, rxRead
        std::uint8_t rxFrame[FrameSize] = {};
        std::uint8_t rxLength = 0;
        // The reply frame and the always-zero byte that follows it on the wire.
        std::uint8_t txFrame[FrameSize + 1] = {};

        // Timing.
        std::int64_t clockOriginNs = 0; // clock reading at start-up
        std::int64_t nextTickNs = 0;
        std::uint32_t halfMsTicks = 0;
        std::uint32_t msCount = 0;
        std::uint32_t lastMs = 0;
        std::uint16_t idleMs = 0;
        std::uint8_t inScanMs = 0;
        bool scanDue = false;
        std::uint32_t delayOffTicks = DelayOffIdle;
        std::uint32_t delayOffPeriods = 0;
        std::uint32_t delayOffSpan = 0;
        // Clock reading (from clockOriginNs) of the pass that started the
        // delayed switch-off; its ticks are counted no faster than the clock
        // runs from there.
        std::int64_t delayOffFromNs = 0;

        // Pulse generators; channel c drives output bit c of group 0.
        std::uint8_t pgEnable[PulseChannels] = {};
        std::uint8_t pgPositive[PulseChannels] = {};
        std::uint16_t pgCount[PulseChannels] = {};
        std::uint16_t pgTimePositive[PulseChannels] = {};
        std::uint16_t pgTimeNegative[PulseChannels] = {};
        std::uint16_t pgTimeFirst[PulseChannels] = {};
        std::uint8_t pgState[PulseChannels] = {};
        std::uint16_t pgPositiveDone[PulseChannels] = {};
        std::uint16_t pgNegativeDone[PulseChannels] = {};
        std::uint16_t pgPositiveElapsed[PulseChannels] = {};
        std::uint16_t pgNegativeElapsed[PulseChannels] = {};
        std::uint16_t pgFirstElapsed[PulseChannels] = {};

        // Passes run so far; written by the engine only, readable anywhere.
        std::atomic<std::uint64_t> passes;
    };

    // Runs on a state of its own.
    BoardEngine(Clock &clock, Bridge &bridge);
    // Runs on a state kept by the caller, which must outlive the engine.
    BoardEngine(State &state, Clock &clock, Bridge &bridge);
    ~BoardEngine();
    BoardEngine(const BoardEngine &) = delete;
    BoardEngine &operator=(const BoardEngine &) = delete;

    // Producer side of the receive ring: one thread at a time, any thread.
    void receive(const std::uint8_t *data, std::size_t size);

    // Start-up sequence: first thing of every run. Bytes received before it
    // are dropped.
    void startUp();
    // One pass of the loop without the stop test.
    void pass();
    // startUp(), passes until stop is set (tested first in every pass),
    // then shutDown().
    void run(const std::atomic<bool> &stop);
    // End of a run: bytes received from now on are dropped (the next
    // start-up would drop them anyway).
    void shutDown();

    // For a caller that sleeps between passes instead of spinning. With
    // nothing received, most passes only count time; these run them in one
    // go. skipIdlePasses() runs the passes owed to the clock that would only
    // count time (and sample inputs that did not change), stopping before
    // the first pass that would do more; the state is exactly what those
    // passes leave. Returns the number of passes it ran.
    std::uint64_t skipIdlePasses();
    // Clock reading from which a pass may do more than count time, given
    // nothing is received and the inputs stay as they are now; never later
    // than the true time (the lowest value when a pass is due at once, for
    // instance with bytes received). Passes before then can be left to
    // skipIdlePasses().
    std::int64_t nextDueNs();

    State &state() { return s; }
    const State &state() const { return s; }

private:
    void tickStep();
    void receiveStep();
    std::uint16_t elapsedStep();
    void changeDetection();
    void pulseStep(std::uint16_t d);

    void execute();
    void startDelayOff(BoardCommand unit);
    void cancelDelayOff();
    std::int64_t delayOffCounted() const;
    void setupPulses();

    std::int64_t quietTicks(std::int64_t atNs, bool clockBound);
    std::uint32_t readInputs(std::uint8_t group);
    void scanInputs(std::uint8_t group);
    void reportOutputs(std::uint8_t group);
    void sendStateReport(std::uint8_t group, bool counted, bool fromStart);
    void sendPulseReport(std::uint8_t param);
    void sendHeartbeat();
    void beginReply(std::uint8_t status, std::uint8_t param);
    void putWord(int at, std::uint32_t value);
    void sendTx();

    std::unique_ptr<State> own;
    State &s;
    Clock &clock;
    Bridge &bridge;
    std::int64_t passNs = 0; // this pass's clock reading, from clockOriginNs
};
