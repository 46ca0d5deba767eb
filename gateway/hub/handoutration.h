#pragma once

#include <chrono>

// Rations how often a front wakes to hand events on: up to burst hand-outs
// at once, refilled at perSecond. A change now and then goes out at once;
// under load the front gathers what arrives meanwhile into one hand-out,
// which bounds its wake-ups and writes whatever the report rate.
class HandOutRation
{
public:
    using Clock = std::chrono::steady_clock;

    HandOutRation(double perSecond, double burst, Clock::time_point now = Clock::now());

    // Takes one hand-out and says how long to wait for it: zero when one is
    // at hand, else until the next is due (it is counted taken by then).
    Clock::duration take(Clock::time_point now = Clock::now());

private:
    double perSecond;
    double burst;
    double tokens;
    Clock::time_point refilled;
};
