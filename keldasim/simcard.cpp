#include "keldasim/simcard.h"

#include "protocol/boardframe.h"

#include <algorithm>

SimCard::SimCard(int index, const CardConfig &config, BoardEngine::Clock &clock, Listener &listener)
    : index(index), identity(config), inputs(config.inputs), clock(clock), engine(clock, *this), port(config.port), listener(listener)
{
}

bool SimCard::inputLevel(std::uint8_t group, std::uint8_t line)
{
    return group == 0 && line < CardGeometry::LinesPerGroup && (inputs >> line & 1u);
}

void SimCard::outputLevel(std::uint8_t group, std::uint8_t line, bool high)
{
    if (group != 0 || line >= CardGeometry::LinesPerGroup)
        return;
    const std::uint32_t bit = 1u << line;
    const bool on = !high;
    // The engine reports every line again on some commands; only changes count.
    if (bool(outputs & bit) == on)
        return;
    outputs = on ? outputs | bit : outputs & ~bit;
    if (mayAccept && !requestLogged && engine.state().rxLength == 0) {
        requestLogged = true;
        listener.cardRequest(*this, engine.state().rxFrame);
    }
    listener.cardOutput(*this, line, on);
}

void SimCard::sendReply(const std::uint8_t *buf, std::uint8_t size)
{
    // A request taken in this pass is told before the reply it caused.
    if (mayAccept && !requestLogged && engine.state().rxLength == 0) {
        requestLogged = true;
        listener.cardRequest(*this, engine.state().rxFrame);
    }
    listener.cardReply(*this, buf, size);
}

void SimCard::onePass()
{
    const BoardEngine::State &s = engine.state();
    mayAccept = s.rxLength == FrameSize - 1 && s.rx.pending() != 0;
    requestLogged = false;
    engine.pass();
    if (mayAccept && !requestLogged && s.rxLength == 0)
        listener.cardRequest(*this, s.rxFrame);
    mayAccept = false;
}

bool SimCard::step(std::int64_t nowNs, int budget)
{
    runToggles(nowNs);
    return runEngine(budget);
}

bool SimCard::runEngine(int budget)
{
    for (;;) {
        if (!inputWaiting()) {
            engine.skipIdlePasses();
            engineDueNs = engine.nextDueNs();
            if (engineDueNs > clock.nowNs())
                return true;
        }
        if (budget-- <= 0)
            return false;
        onePass();
    }
}

std::int64_t SimCard::dueAfterStepNs() const
{
    std::int64_t due = engineDueNs;
    for (const Toggle &t : toggles)
        due = std::min(due, t.nextNs);
    return due;
}

bool SimCard::inputWaiting() const
{
    const ReceiveRing &rx = engine.state().rx;
    return rx.rxWrite.load(std::memory_order_acquire) != rx.rxRead.load(std::memory_order_relaxed)
           || rx.pending() != 0;
}

std::int64_t SimCard::dueNs()
{
    std::int64_t due = engine.nextDueNs();
    for (const Toggle &t : toggles)
        due = std::min(due, t.nextNs);
    return due;
}

void SimCard::setInputs(std::int64_t nowNs, std::uint32_t word)
{
    // The engine sees the change at its own time: catch up first.
    runToggles(nowNs);
    while (!runEngine(1 << 16)) {
    }
    inputs = word;
}

void SimCard::runToggles(std::int64_t nowNs)
{
    for (std::size_t i = 0; i < toggles.size();) {
        Toggle &t = toggles[i];
        if (t.nextNs > nowNs) {
            ++i;
            continue;
        }
        while (!runEngine(1 << 16)) {
        }
        // A wave that fell behind (the process was stalled) takes up the
        // phase it should have now; a burst of the edges it missed would be
        // nothing like the wave asked for.
        std::int64_t flips = (nowNs - t.nextNs) / t.halfPeriodNs + 1;
        if (t.flipsLeft > 0)
            flips = std::min(flips, t.flipsLeft);
        if (flips % 2 != 0)
            inputs ^= 1u << t.line;
        t.nextNs += flips * t.halfPeriodNs;
        if (t.flipsLeft > 0 && (t.flipsLeft -= flips) == 0)
            toggles.erase(toggles.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }
}
