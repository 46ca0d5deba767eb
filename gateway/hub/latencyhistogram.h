#pragma once

#include <array>
#include <cstdint>

// How long reports take from reaching the gateway to a front handing them
// on, in the buckets a metrics page shows: each count is of the times up to
// its bound and above the bound before; the last bucket has no bound. A
// value, guarded by whoever records into it.
struct LatencyHistogram
{
    static constexpr std::array<std::int64_t, 14> BoundsUs = {100, 250, 500, 1000, 2500, 5000, 10000,
                                                              25000, 50000, 100000, 250000, 500000, 1000000, 5000000};
    static constexpr std::size_t Buckets = BoundsUs.size() + 1;

    std::array<std::uint64_t, Buckets> counts{};
    std::uint64_t count = 0;
    std::int64_t sumUs = 0;

    // A negative time (a clock read on another core a little earlier) counts as 0.
    void add(std::int64_t us);
    // The smallest bound that at least fraction of the times are within
    // (-1 when they fall in the last bucket, or there are none).
    std::int64_t quantileBoundUs(double fraction) const;
};
