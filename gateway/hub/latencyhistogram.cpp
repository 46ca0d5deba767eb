#include "gateway/hub/latencyhistogram.h"

#include <algorithm>

void LatencyHistogram::record(std::int64_t us)
{
    us = std::max<std::int64_t>(us, 0);
    const auto bucket = std::size_t(std::lower_bound(BoundsUs.begin(), BoundsUs.end(), us) - BoundsUs.begin());
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    sumUs.fetch_add(us, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const
{
    Snapshot s;
    for (std::size_t b = 0; b < Buckets; ++b) {
        s.counts[b] = counts[b].load(std::memory_order_relaxed);
        s.count += s.counts[b];
    }
    s.sumUs = sumUs.load(std::memory_order_relaxed);
    return s;
}
