#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// How long reports take from reaching the gateway to a front handing them
// on, in fixed buckets: any front records from any thread without a lock,
// and the metrics read it at any time.
class LatencyHistogram
{
public:
    // Upper bounds of the buckets in microseconds; one more bucket takes
    // everything above the last.
    static constexpr std::array<std::int64_t, 14> BoundsUs{
        100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
    static constexpr std::size_t Buckets = BoundsUs.size() + 1;

    struct Snapshot
    {
        std::array<std::uint64_t, Buckets> counts{}; // per bucket, not cumulative
        std::uint64_t count = 0;                     // the sum of counts
        std::int64_t sumUs = 0;
    };

    // A negative time (a clock read on another core a little earlier) counts as 0.
    void record(std::int64_t us);
    Snapshot snapshot() const;

private:
    std::array<std::atomic<std::uint64_t>, Buckets> counts{};
    std::atomic<std::int64_t> sumUs{0};
};
