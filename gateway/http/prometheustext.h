#pragma once

#include "gateway/hub/latencyhistogram.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <utility>

// Metrics in Prometheus's text format: each family's HELP and TYPE once, then
// its samples, label values escaped.
class PrometheusText
{
public:
    enum class Type { Counter,
                      Gauge,
                      Histogram };
    using Labels = QVector<std::pair<const char *, QString>>;

    // Starts a family; its samples follow before the next one starts.
    PrometheusText &family(const char *name, Type type, const char *help);
    PrometheusText &sample(const Labels &labels, double value);
    PrometheusText &sample(const Labels &labels, std::uint64_t value);
    PrometheusText &sample(double value) { return sample(Labels{}, value); }
    PrometheusText &sample(std::uint64_t value) { return sample(Labels{}, value); }
    // The _bucket, _sum and _count samples of a histogram in seconds.
    PrometheusText &histogram(const Labels &labels, const LatencyHistogram &histogram);

    const QByteArray &text() const { return out; }

    static QByteArray escapeLabel(const QString &value);
    // Go's float syntax: "+Inf", "-Inf", "NaN", shortest round-trip otherwise.
    static QByteArray number(double value);

private:
    void line(const char *suffix, const Labels &labels, const QByteArray &extraLabel, const QByteArray &value);

    QByteArray name;
    QByteArray out;
};
