#pragma once

#include "cardengine/boardengine.h"

#include <cstddef>
#include <cstdint>

// Drives an engine for a caller that sleeps until something is due instead
// of spinning, and may share its thread with other work. The passes a busy
// loop would have run are run all the same: those that only count time in
// one go, every other one by one, one received byte a pass. The engine state
// ends up exactly where the busy loop would have left it.
//
// A request frame taken in is told through the bridge's requestTaken before
// anything it causes.
class EngineRunner
{
public:
    explicit EngineRunner(BoardEngine &engine);

    // Runs what is owed up to nowNs, received bytes included, at most budget
    // passes of the one-by-one kind. Returns the clock reading at which the
    // engine next has something to do; a reading not after nowNs means the
    // budget ran out first and more is owed.
    std::int64_t step(std::int64_t nowNs, int budget);
    // Takes in bytes that arrived at nowNs. What was owed before them runs
    // first (at most budget passes of the one-by-one kind): left for later,
    // the time the engine slept would be counted after the request, and a
    // pulse train it starts would run its whole course in a few passes.
    void receive(std::int64_t nowNs, const std::uint8_t *data, std::size_t size, int budget);
    // Whether received bytes wait for the engine; cheap while the ring holds
    // them, from any thread.
    bool inputWaiting() const;

private:
    BoardEngine &engine;
};
