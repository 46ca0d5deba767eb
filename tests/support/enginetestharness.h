#pragma once

// A board engine on a fake clock with a recording bridge: every pass is run
// by the test, time moves only when the test moves it.

#include "cardengine/boardengine.h"
#include "tests/support/fakeclock.h"
#include "tests/support/hostframes.h"

#include <algorithm>
#include <vector>

namespace enginetest {

using hostframes::Frame;
using hostframes::Reply;

struct OutputEvent
{
    std::uint8_t group;
    std::uint8_t line;
    bool high;
    std::uint32_t ms;
};

// A frame the engine took in, and how many replies and output events came
// before it was told.
struct RequestEvent
{
    Frame clear;
    std::size_t repliesBefore;
    std::size_t outputsBefore;
};

class RecordingBridge : public BoardEngine::Bridge
{
public:
    std::uint32_t inputs = 0;
    std::vector<OutputEvent> outputs;
    std::vector<Reply> replies;
    std::vector<std::uint32_t> replyMs;
    std::vector<std::uint8_t> inputLinesAsked;
    std::vector<RequestEvent> requests;
    std::uint64_t passesRun = 0; // one by one, not skipped
    const BoardEngine::State *state = nullptr;

    bool inputLevel(std::uint8_t group, std::uint8_t line) override
    {
        inputLinesAsked.push_back(line);
        return group == 0 && line < 32 && (inputs >> line & 1u);
    }
    void outputLevel(std::uint8_t group, std::uint8_t line, bool high) override
    {
        outputs.push_back({group, line, high, state ? state->msCount : 0});
    }
    void sendReply(const std::uint8_t *buf, std::uint8_t size) override
    {
        replies.emplace_back(buf, size);
        replyMs.push_back(state ? state->msCount : 0);
    }
    void yieldPass() override { ++passesRun; }
    void requestTaken(const std::uint8_t *clearFrame) override
    {
        RequestEvent e{{}, replies.size(), outputs.size()};
        std::copy(clearFrame, clearFrame + FrameSize, e.clear.begin());
        requests.push_back(e);
    }
};

class Harness
{
public:
    FakeClock clock;
    RecordingBridge bridge;
    BoardEngine engine{clock, bridge};

    explicit Harness(bool start = true)
    {
        bridge.state = &engine.state();
        if (start) {
            engine.startUp();
            clear();
        }
    }

    BoardEngine::State &state() { return engine.state(); }
    void clear()
    {
        bridge.outputs.clear();
        bridge.replies.clear();
        bridge.replyMs.clear();
        bridge.inputLinesAsked.clear();
        bridge.requests.clear();
    }
    void passes(int n)
    {
        for (int i = 0; i < n; ++i)
            engine.pass();
    }
    // One tick: the clock moves 0.5 ms and one pass runs.
    void tick()
    {
        clock.now += BoardEngine::TickNs;
        engine.pass();
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            tick();
    }
    void ms(int n) { ticks(2 * n); }
    void feed(const Frame &f) { engine.receive(f.data(), f.size()); }
    // Hands the frame over and runs the sixteen passes that take it in,
    // without moving the clock.
    void send(const Frame &f)
    {
        feed(f);
        passes(int(FrameSize));
    }
    std::size_t replyCount() const { return bridge.replies.size(); }
    const Reply &lastReply() const { return bridge.replies.back(); }
};

} // namespace enginetest
