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
    listener.cardOutput(*this, line, on);
}

void SimCard::sendReply(const std::uint8_t *buf, std::uint8_t size)
{
    listener.cardReply(*this, buf, size);
}

void SimCard::requestTaken(const std::uint8_t *clearFrame)
{
    listener.cardRequest(*this, clearFrame);
}

bool SimCard::step(std::int64_t nowNs, int budget)
{
    runToggles(nowNs);
    return runEngine(nowNs, budget);
}

bool SimCard::runEngine(std::int64_t nowNs, int budget)
{
    const std::int64_t due = runner.step(nowNs, budget);
    if (due <= nowNs)
        return false;
    engineDueNs = due;
    return true;
}

std::int64_t SimCard::dueAfterStepNs() const
{
    std::int64_t due = engineDueNs;
    for (const Toggle &t : toggles)
        due = std::min(due, t.nextNs);
    return due;
}

void SimCard::receive(std::int64_t nowNs, const std::uint8_t *frames, std::size_t size, int budget)
{
    runToggles(nowNs);
    runner.receive(nowNs, frames, size, budget);
}

bool SimCard::inputWaiting() const
{
    return runner.inputWaiting();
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
    while (!runEngine(nowNs, 1 << 16)) {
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
        while (!runEngine(nowNs, 1 << 16)) {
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
