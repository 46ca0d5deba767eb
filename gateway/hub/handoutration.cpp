/*
 * Implements a token bucket. take() first refills tokens in proportion to the time since refilled,
 * capped at burst, then spends one. When less than one token remains, it books the next token
 * ahead of time and returns how long to wait for it.
 */
#include "gateway/hub/handoutration.h"

#include <algorithm>

HandOutRation::HandOutRation(double perSecond, double burst, Clock::time_point now)
    : perSecond(perSecond)
    , burst(std::max(1.0, burst))
    , tokens(this->burst)
    , refilled(now)
{
}

HandOutRation::Clock::duration HandOutRation::take(Clock::time_point now)
{
    // refilled may lie ahead: the last take() handed out a token not yet due.
    if (now > refilled) {
        // For example, with perSecond 10, 0.25 s since the last refill adds 2.5 tokens, up to
        // burst.
        tokens = std::min(burst, tokens + std::chrono::duration<double>(now - refilled).count() * perSecond);
        refilled = now;
    }
    if (tokens >= 1) {
        tokens -= 1;
        return Clock::duration::zero();
    }
    // For example, with perSecond 10 and 0.4 tokens left, the wait is 0.06 s. Tokens drop to 0 and
    // refilled moves ahead, so back-to-back takes add their waits: the next one gets 0.1 s more.
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens) / perSecond));
    tokens = 0;
    refilled += wait;
    return refilled - now;
}
