#include "shared/recording/recordingexport.h"

#include "shared/recording/csvwriter.h"
#include "shared/recording/reportbuffer.h"
#include "shared/recording/vcdwriter.h"

namespace {

// Only the CSV says why the levels are unknown.
void beginUnknown(VcdWriter &writer, qint64 timeUs, const QString &)
{
    writer.beginUnknown(timeUs);
}

void beginUnknown(CsvWriter &writer, qint64 timeUs, const QString &note)
{
    writer.beginUnknown(timeUs, note);
}

void markUnknown(VcdWriter &writer, qint64 timeUs, const QString &)
{
    writer.markUnknown(timeUs);
}

void markUnknown(CsvWriter &writer, qint64 timeUs, const QString &note)
{
    writer.markUnknown(timeUs, note);
}

// Hands the reports in [fromUs, toUs] and the unknown spans to a writer in
// time order. A span that starts with a report goes after it (the report
// came in before the pause); one that ends with a report is ended by it.
template<typename Writer>
void replay(Writer &writer, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs, const ExportOptions &options)
{
    const QVector<UnknownSpan> &spans = options.unknown;
    int next = 0;
    while (next < spans.size() && spans[next].toUs <= fromUs)
        ++next;
    std::size_t i = buffer.lowerBound(fromUs);
    bool inSpan = false;
    qint64 openUntil = 0; // the end of the span we are in
    if (next < spans.size() && spans[next].fromUs <= fromUs) {
        beginUnknown(writer, fromUs, spans[next].note);
        inSpan = true;
        openUntil = spans[next++].toUs;
    } else {
        writer.begin(fromUs, buffer.levelsBefore(i));
    }
    // Span starts and ends before time t (a report's, or the end).
    const auto spansBefore = [&](qint64 t, bool atEnd) {
        for (;;) {
            if (inSpan && (openUntil < t || (atEnd && openUntil <= t))) {
                writer.restate(openUntil, buffer.levelsBefore(i));
                inSpan = false;
            } else if (!inSpan && next < spans.size()
                       && (spans[next].fromUs < t || (atEnd && spans[next].fromUs <= t))) {
                markUnknown(writer, spans[next].fromUs, spans[next].note);
                inSpan = true;
                openUntil = spans[next++].toUs;
            } else {
                return;
            }
        }
    };
    for (; i < buffer.size() && buffer.at(i).timeUs <= toUs; ++i) {
        spansBefore(buffer.at(i).timeUs, false);
        if (inSpan && openUntil == buffer.at(i).timeUs)
            inSpan = false;
        writer.add(buffer.at(i));
    }
    spansBefore(toUs, true);
}

} // namespace

bool exportVcd(QIODevice *device, const QString &cardName, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs,
               const ExportOptions &options)
{
    VcdWriter writer(device, cardName, buffer.groupCount(), options.lines);
    replay(writer, buffer, fromUs, toUs, options);
    return writer.finish(toUs);
}

bool exportCsv(QIODevice *device, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs,
               const ExportOptions &options)
{
    CsvWriter writer(device, options.lines);
    replay(writer, buffer, fromUs, toUs, options);
    return writer.finish();
}
