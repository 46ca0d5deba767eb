#pragma once

#include "gateway/hub/latencyhistogram.h"

#include <cstdint>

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
