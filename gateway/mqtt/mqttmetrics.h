#pragma once

#include <array>
#include <cstdint>

// A histogram of times in microseconds, in the buckets a metrics page shows
// (each count is of the times up to its bound and above the bound before;
// the last bucket has no bound).
struct LatencyHistogram
{
    static constexpr std::array<std::int64_t, 14> BoundsUs = {100, 250, 500, 1000, 2500, 5000, 10000,
                                                              25000, 50000, 100000, 250000, 500000, 1000000, 5000000};

    std::array<std::uint64_t, BoundsUs.size() + 1> counts{};
    std::uint64_t count = 0;
    std::int64_t sumUs = 0;

    void add(std::int64_t us);
    // The smallest bound that at least fraction of the times are within
    // (-1 when they fall in the last bucket, or there are none).
    std::int64_t quantileBoundUs(double fraction) const;
};

// What the MQTT front has done since it started, for the metrics page.
struct MqttMetrics
{
    bool connected = false;
    std::uint64_t published = 0;  // messages the broker took (QoS 1: acknowledged; QoS 0: written to it)
    std::uint64_t queued = 0;     // reports waiting: held while the broker is away, or on their way to it
    std::uint64_t dropped = 0;    // reports given up: beyond the queue's limit, or lost with a QoS 0 connection
    std::uint64_t reconnects = 0; // connections made after the first
    // From a report reaching the gateway until the broker took its message.
    LatencyHistogram reportLatency;
};
