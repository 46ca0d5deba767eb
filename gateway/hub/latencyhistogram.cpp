/*
 * add() puts a time into the first bucket whose bound is at least that time and keeps the count
 * and the sum. quantileBoundUs walks the buckets' running total.
 */
#include "gateway/hub/latencyhistogram.h"

#include <algorithm>

void LatencyHistogram::add(std::int64_t us)
{
    us = std::max<std::int64_t>(us, 0);
    // lower_bound puts 250 in the 250 bucket and 251 in the 500 bucket. Anything above 5000000
    // gets index 14, the unbounded last bucket.
    const auto bucket = std::lower_bound(BoundsUs.begin(), BoundsUs.end(), us) - BoundsUs.begin();
    counts[std::size_t(bucket)] += 1;
    count += 1;
    sumUs += us;
}

std::int64_t LatencyHistogram::quantileBoundUs(double fraction) const
{
    if (count == 0)
        return -1;
    std::uint64_t within = 0;
    for (std::size_t b = 0; b < BoundsUs.size(); ++b) {
        within += counts[b];
        // For example, with fraction 0.5 and 10 times, the first bound whose running total reaches
        // 5 is returned.
        if (double(within) >= fraction * double(count))
            return BoundsUs[b];
    }
    return -1;
}
