#pragma once

#include "cardengine/boardengine.h"

#include <cstdint>

// The engine's clock in every program: monotonic, in nanoseconds. Its
// readings are CLOCK_MONOTONIC's, so a caller may arm a timerfd on that
// clock with them.
class SteadyClock final : public BoardEngine::Clock
{
public:
    std::int64_t nowNs() override;
};
