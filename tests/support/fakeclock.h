#pragma once

#include "cardengine/boardengine.h"

#include <cstdint>

// An engine clock that moves only when the test moves it.
class FakeClock : public BoardEngine::Clock
{
public:
    std::int64_t now = 1000000000;
    std::int64_t nowNs() override { return now; }
};
