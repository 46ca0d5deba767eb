/*
 * Builds a Prometheus text exposition in one growing byte buffer. family() writes a family's HELP
 * and TYPE lines and remembers its name, and each sample or histogram call after it appends lines
 * under that name through line(), so samples must follow the family they belong to. Label values
 * are escaped, floats are spelled in Go's syntax, and text() returns the whole buffer.
 */
#include "gateway/http/prometheustext.h"

#include <QLocale>

#include <cmath>

PrometheusText &PrometheusText::family(const char *familyName, Type type, const char *help)
{
    name = familyName;
    const char *typeName = type == Type::Counter ? "counter" : type == Type::Gauge ? "gauge"
                                                                                   : "histogram";
    // HELP escapes only backslash and newline.
    QByteArray helpText(help);
    // Backslashes are doubled before newlines become "\n"; in the other order the backslash just
    // inserted for a newline would be doubled as well.
    helpText.replace('\\', "\\\\").replace('\n', "\\n");
    out += "# HELP " + name + ' ' + helpText + '\n';
    out += "# TYPE " + name + ' ' + typeName + '\n';
    return *this;
}

PrometheusText &PrometheusText::sample(const Labels &labels, double value)
{
    line("", labels, QByteArray(), number(value));
    return *this;
}

PrometheusText &PrometheusText::sample(const Labels &labels, std::uint64_t value)
{
    line("", labels, QByteArray(), QByteArray::number(qulonglong(value)));
    return *this;
}

PrometheusText &PrometheusText::histogram(const Labels &labels, const LatencyHistogram &snapshot)
{
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < LatencyHistogram::Buckets; ++b) {
        cumulative += snapshot.counts[b];
        // Bounds are held in microseconds; dividing by 1e6 gives seconds, so 2500 µs becomes
        // "0.0025".
        const QByteArray bound = b < LatencyHistogram::BoundsUs.size()
                                     ? number(double(LatencyHistogram::BoundsUs[b]) / 1e6)
                                     : QByteArrayLiteral("+Inf");
        line("_bucket", labels, "le=\"" + bound + '"', QByteArray::number(qulonglong(cumulative)));
    }
    line("_sum", labels, QByteArray(), number(double(snapshot.sumUs) / 1e6));
    line("_count", labels, QByteArray(), QByteArray::number(qulonglong(cumulative)));
    return *this;
}

QByteArray PrometheusText::escapeLabel(const QString &value)
{
    QByteArray escaped;
    const QByteArray utf8 = value.toUtf8();
    escaped.reserve(utf8.size());
    // Works on the UTF-8 bytes. Bytes of multi-byte characters never equal the three ASCII
    // characters escaped here, so they pass through unchanged.
    for (const char c : utf8) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

QByteArray PrometheusText::number(double value)
{
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("+Inf") : QByteArrayLiteral("-Inf");
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

void PrometheusText::line(const char *suffix, const Labels &labels, const QByteArray &extraLabel,
                          const QByteArray &value)
{
    out += name;
    out += suffix;
    // With no labels at all the braces are left out, giving "name value".
    if (!labels.isEmpty() || !extraLabel.isEmpty()) {
        out += '{';
        bool first = true;
        for (const auto &[key, text] : labels) {
            if (!first)
                out += ',';
            first = false;
            out += key;
            out += "=\"" + escapeLabel(text) + '"';
        }
        // The extra label, a histogram's le, always comes last, after a comma when other labels
        // precede it.
        if (!extraLabel.isEmpty()) {
            if (!first)
                out += ',';
            out += extraLabel;
        }
        out += '}';
    }
    out += ' ' + value + '\n';
}
