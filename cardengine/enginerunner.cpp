#include "cardengine/enginerunner.h"

#include <limits>

EngineRunner::EngineRunner(BoardEngine &engine)
    : engine(engine)
{
}

std::int64_t EngineRunner::step(std::int64_t nowNs, int budget)
{
    for (;;) {
        if (!inputWaiting()) {
            engine.skipIdlePasses();
            const std::int64_t due = engine.nextDueNs();
            if (due > nowNs)
                return due;
        }
        if (budget-- <= 0)
            return std::numeric_limits<std::int64_t>::min();
        engine.pass();
    }
}

void EngineRunner::receive(std::int64_t nowNs, const std::uint8_t *data, std::size_t size, int budget)
{
    // Bytes still waiting were taken in at their own time already; and with
    // no tick owed there is nothing to run before these.
    const BoardEngine::State &s = engine.state();
    if (!inputWaiting() && nowNs >= s.clockOriginNs + s.nextTickNs)
        step(nowNs, budget);
    engine.receive(data, size);
}

bool EngineRunner::inputWaiting() const
{
    // The ring's indexes answer without the lock that its count takes.
    const ReceiveRing &rx = engine.state().rx;
    return rx.rxWrite.load(std::memory_order_acquire) != rx.rxRead.load(std::memory_order_relaxed)
           || rx.pending() != 0;
}
