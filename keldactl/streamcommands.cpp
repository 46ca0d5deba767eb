#include "keldactl/streamcommands.h"

#include "keldactl/card.h"
#include "keldactl/output.h"
#include "keldactl/recordingfile.h"
#include "keldactl/reportsession.h"
#include "keldactl/stopsignals.h"
#include "platform/api/boarderrortext.h"
#include "shared/recording/csvwriter.h"
#include "shared/recording/lineselection.h"
#include "shared/recording/vcdwriter.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

enum class WatchFormat { Text,
                         Csv,
                         Jsonl };

const char LinkLostNote[] = "link lost";

// in3, out5, ...: the lines whose bits are set in the two words of a group.
QStringList linesOf(int group, quint32 inputs, quint32 outputs)
{
    QStringList lines;
    const int base = group * LinesPerGroup;
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        if (inputs >> bit & 1u)
            lines << QStringLiteral("in%1").arg(base + bit);
    }
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        if (outputs >> bit & 1u)
            lines << QStringLiteral("out%1").arg(base + bit);
    }
    return lines;
}

QByteArray hexWord(quint32 word)
{
    return "0x" + QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

// -d: seconds from a millisecond on; -1 when not given.
std::optional<qint64> parseDuration(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    if (!parser.isSet(option))
        return -1;
    bool ok = false;
    const double seconds = parser.value(option).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 1e-3 || seconds > 1e7)
        return std::nullopt;
    return qint64(std::llround(seconds * 1e6));
}

// The summary after the stream ends; lost reports and a lost link make the
// run a failure.
int finishSession(const CtlOptions &options, const ReportSession &session, int status)
{
    if (options.verbose)
        std::fprintf(stderr,
                     "keldactl: %llu reports, %llu frames missed, queue high-water %zu of %zu, %llu dropped, "
                     "link lost %d time%s\n",
                     static_cast<unsigned long long>(session.received()),
                     static_cast<unsigned long long>(session.framesMissed()), session.highWater(),
                     session.capacity(), static_cast<unsigned long long>(session.dropped()), session.linkLosses(),
                     session.linkLosses() == 1 ? "" : "s");
    if (session.dropped() > 0) {
        std::fprintf(stderr, "keldactl: %llu reports lost: the queue from the library was full (%zu)\n",
                     static_cast<unsigned long long>(session.dropped()), session.capacity());
        status = Exit::Failure;
    }
    if (session.framesMissed() > 0) {
        std::fprintf(stderr, "keldactl: %llu reports the card counted never arrived (frame numbers skipped)\n",
                     static_cast<unsigned long long>(session.framesMissed()));
        status = Exit::Failure;
    }
    if (session.linkLosses() > 0) {
        if (session.linkDown())
            std::fprintf(stderr, "keldactl: the link to the card was still down at the end\n");
        status = Exit::Failure;
    }
    return status;
}

// One line per report on standard output, as it comes.
class WatchSink : public ReportSink
{
public:
    WatchSink(WatchFormat format, qint64 originUs, const QVector<GroupLevels> &initial)
        : format(format)
        , origin(originUs)
        , levels(initial)
    {
        if (format == WatchFormat::Text)
            out = "      time_s frame group inputs     outputs    changed\n";
        else if (format == WatchFormat::Csv)
            out = CsvWriter::header();
        // The state at the start, so that a quiet card shows something.
        for (int g = 0; g < levels.size(); ++g) {
            const GroupLevels &l = levels[g];
            const QStringList on = linesOf(g, l.inputs, l.outputs);
            switch (format) {
            case WatchFormat::Text:
                out += textHead(0, "-", g) + hexWord(l.inputs) + ' ' + hexWord(l.outputs) + " start, on: "
                       + (on.isEmpty() ? QByteArray("none") : on.join(QLatin1Char(' ')).toLatin1()) + '\n';
                break;
            case WatchFormat::Csv:
                out += CsvWriter::levelsRow(0, g, l, QString::fromLatin1(CsvWriter::StartNote));
                break;
            case WatchFormat::Jsonl: {
                QJsonObject line{{QStringLiteral("t_us"), 0},
                                 {QStringLiteral("event"), QLatin1String(CsvWriter::StartNote)},
                                 {QStringLiteral("group"), g},
                                 {QStringLiteral("inputs"), double(l.inputs)},
                                 {QStringLiteral("outputs"), double(l.outputs)},
                                 {QStringLiteral("on"), QJsonArray::fromStringList(on)}};
                out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
                break;
            }
            }
        }
    }

    void report(const CardReport &report) override
    {
        if (report.group >= levels.size())
            levels.resize(report.group + 1);
        GroupLevels &before = levels[report.group];
        const QStringList changed = linesOf(report.group, before.inputs ^ report.inputs, before.outputs ^ report.outputs);
        before = {report.inputs, report.outputs};
        switch (format) {
        case WatchFormat::Text:
            out += textHead(report.timeUs - origin, QByteArray::number(report.frame), report.group)
                   + hexWord(report.inputs) + ' ' + hexWord(report.outputs) + ' '
                   + changed.join(QLatin1Char(' ')).toLatin1() + '\n';
            break;
        case WatchFormat::Csv:
            out += CsvWriter::row(report, origin);
            break;
        case WatchFormat::Jsonl: {
            QJsonObject line{{QStringLiteral("t_us"), double(report.timeUs - origin)},
                             {QStringLiteral("frame"), double(report.frame)},
                             {QStringLiteral("group"), int(report.group)},
                             {QStringLiteral("inputs"), double(report.inputs)},
                             {QStringLiteral("outputs"), double(report.outputs)},
                             {QStringLiteral("changed"), QJsonArray::fromStringList(changed)}};
            out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
            break;
        }
        }
    }

    void linkLost(qint64 unknownFromUs, qint64 noticedUs, int status) override
    {
        const QString error = boardErrorText(status);
        switch (format) {
        case WatchFormat::Text:
            out += textHead(unknownFromUs - origin, "-", -1) + "link lost, levels unknown (noticed at "
                   + QByteArray::number(double(noticedUs - origin) / 1e6, 'f', 6) + " s): " + error.toUtf8() + '\n';
            break;
        case WatchFormat::Csv:
            out += CsvWriter::unknownRow(unknownFromUs - origin, QString::fromLatin1(LinkLostNote));
            break;
        case WatchFormat::Jsonl: {
            QJsonObject line{{QStringLiteral("t_us"), double(unknownFromUs - origin)},
                             {QStringLiteral("event"), QLatin1String(LinkLostNote)},
                             {QStringLiteral("noticed_us"), double(noticedUs - origin)},
                             {QStringLiteral("error"), error}};
            out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
            break;
        }
        }
    }

    void linkBack(qint64 timeUs) override
    {
        // The CSV says it with the report that follows.
        if (format == WatchFormat::Text)
            out += textHead(timeUs - origin, "-", -1) + "link back\n";
        else if (format == WatchFormat::Jsonl)
            out += QJsonDocument(QJsonObject{{QStringLiteral("t_us"), double(timeUs - origin)},
                                             {QStringLiteral("event"), QStringLiteral("link back")}})
                       .toJson(QJsonDocument::Compact)
                   + '\n';
    }

    // Nothing waits in a buffer while we wait for the card: the reader may
    // be a pipe.
    bool flush() override
    {
        const bool written = out.isEmpty() || StdOut::write(out);
        out.clear();
        return StdOut::flush() && written;
    }

private:
    static QByteArray textHead(qint64 timeUs, const QByteArray &frame, int group)
    {
        char head[64];
        std::snprintf(head, sizeof head, "%12.6f %5s %5s ", double(timeUs) / 1e6, frame.constData(),
                      group < 0 ? "-" : QByteArray::number(group).constData());
        return head;
    }

    WatchFormat format;
    qint64 origin;
    QVector<GroupLevels> levels;
    QByteArray out;
};

int runWatch(const CtlOptions &options, StopSignals &stop, qint64 durationUs, WatchFormat format)
{
    Card card(options);
    QString error;
    if (!card.open(&error))
        return failure(error);
    ReportSession session(card);
    if (!stop.start([&session] { session.wake(); }))
        return failure(QStringLiteral("keldactl: cannot watch for SIGINT and SIGTERM"));
    session.begin();
    WatchSink sink(format, session.originUs(), session.initialLevels());
    int status = Exit::Ok;
    if (sink.flush())
        session.run(durationUs, stop, sink);
    else
        status = Exit::Failure;
    card.close();
    // A failed standard output is said once, by main.
    return finishSession(options, session, status);
}

// The recording's writers, fed as the reports come.
class RecordSink : public ReportSink
{
public:
    std::vector<std::unique_ptr<VcdWriter>> vcds;
    std::vector<std::unique_ptr<CsvWriter>> csvs;
    std::vector<RecordingFile *> files; // the VCDs' first, then the CSVs'

    void report(const CardReport &report) override
    {
        for (auto &vcd : vcds)
            vcd->add(report);
        for (auto &csv : csvs)
            csv->add(report);
    }

    void linkLost(qint64 unknownFromUs, qint64, int) override
    {
        for (auto &vcd : vcds)
            vcd->markUnknown(unknownFromUs);
        for (auto &csv : csvs)
            csv->markUnknown(unknownFromUs, QString::fromLatin1(LinkLostNote));
    }

    void linkBack(qint64) override {}

    // The files follow the recording: what arrived is on disk, also if the
    // process is killed outright.
    bool flush() override
    {
        bool ok = true;
        for (std::size_t i = 0; i < vcds.size(); ++i)
            ok = finished(i, vcds[i]->flush()) && ok;
        for (std::size_t i = 0; i < csvs.size(); ++i)
            ok = finished(vcds.size() + i, csvs[i]->flush()) && ok;
        return ok;
    }

    // Whether file i took everything; a failure is said once, at once.
    bool finished(std::size_t i, bool written)
    {
        RecordingFile &file = *files[i];
        if (file.failed())
            return false;
        if (written && file.flush())
            return true;
        file.setFailed();
        std::fprintf(stderr, "keldactl: writing %s failed: %s\n", qPrintable(file.target()),
                     qPrintable(file.errorString()));
        return false;
    }
};

int runRecord(const CtlOptions &options, StopSignals &stop, qint64 durationUs, const QStringList &vcdPaths,
              const QStringList &csvPaths, const LineSelection &lines)
{
    // Files first: a recording that cannot be written is not started.
    std::vector<std::unique_ptr<RecordingFile>> files;
    for (const QString &path : vcdPaths + csvPaths) {
        files.push_back(std::make_unique<RecordingFile>());
        QString why;
        if (!files.back()->open(path, &why))
            return failure(QStringLiteral("keldactl: cannot write %1: %2").arg(path, why));
    }

    Card card(options);
    QString error;
    if (!card.open(&error))
        return failure(error);
    const int groups = card.groupCount();
    if (lines.highestLine() >= groups * LinesPerGroup)
        return usageError(QStringLiteral("record: --lines: line %1 is beyond the card's lines 0 to %2")
                              .arg(lines.highestLine())
                              .arg(groups * LinesPerGroup - 1));
    ReportSession session(card);
    if (!stop.start([&session] { session.wake(); }))
        return failure(QStringLiteral("keldactl: cannot watch for SIGINT and SIGTERM"));
    session.begin();

    RecordSink sink;
    for (std::size_t i = 0; i < files.size(); ++i) {
        sink.files.push_back(files[i].get());
        if (i < std::size_t(vcdPaths.size())) {
            sink.vcds.push_back(std::make_unique<VcdWriter>(files[i]->device(), options.cardName, groups, lines));
            sink.vcds.back()->begin(session.originUs(), session.initialLevels());
        } else {
            sink.csvs.push_back(std::make_unique<CsvWriter>(files[i]->device(), lines));
            sink.csvs.back()->begin(session.originUs(), session.initialLevels());
        }
    }
    qint64 end = session.originUs();
    if (sink.flush())
        end = session.run(durationUs, stop, sink);
    card.close();

    // A file that took everything replaces its target; one that failed
    // leaves it as it was (and has said why).
    int status = Exit::Ok;
    for (std::size_t i = 0; i < sink.vcds.size(); ++i)
        sink.finished(i, sink.vcds[i]->finish(end));
    for (std::size_t i = 0; i < sink.csvs.size(); ++i)
        sink.finished(sink.vcds.size() + i, sink.csvs[i]->finish());
    for (auto &file : files) {
        if (file->failed()) {
            status = Exit::Failure;
        } else if (!file->commit()) {
            std::fprintf(stderr, "keldactl: cannot write %s: %s\n", qPrintable(file->target()),
                         qPrintable(file->errorString()));
            status = Exit::Failure;
        }
    }
    return finishSession(options, session, status);
}

} // namespace

std::optional<int> runStreamCommand(const CtlOptions &options, StopSignals &stop)
{
    const bool watch = options.command == QLatin1String("watch");
    if (!watch && options.command != QLatin1String("record"))
        return std::nullopt;

    QCommandLineParser parser;
    const QCommandLineOption durationOption(
        {QStringLiteral("d"), QStringLiteral("duration")},
        QStringLiteral("Seconds to run, from 0.001 (default: until SIGINT or SIGTERM, which also end it cleanly)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption formatOption({QStringLiteral("f"), QStringLiteral("format")},
                                          QStringLiteral("text, csv (as record --csv writes) or jsonl (default text)."),
                                          QStringLiteral("FORMAT"), QStringLiteral("text"));
    const QCommandLineOption vcdOption(QStringLiteral("vcd"),
                                       QStringLiteral("Write a Value Change Dump (may be given several times)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption csvOption(QStringLiteral("csv"),
                                       QStringLiteral("Write time_us,frame,group,inputs,outputs,note rows (may be "
                                                      "given several times)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption linesOption(
        QStringLiteral("lines"),
        QStringLiteral("Only these lines, e.g. in0-7,out3 (in, out and all: every input, output, line; default all)."),
        QStringLiteral("LINES"));
    parser.addOption(durationOption);
    if (watch)
        parser.addOption(formatOption);
    else
        parser.addOptions({vcdOption, csvOption, linesOption});
    if (const auto done = parseCommand(parser, options, 0, 0))
        return *done;
    const auto duration = parseDuration(parser, durationOption);
    if (!duration)
        return usageError(QStringLiteral("%1: -d: not a number of seconds from 0.001 on: %2")
                              .arg(options.command, parser.value(durationOption)));
    if (watch) {
        const QString format = parser.value(formatOption);
        WatchFormat f = WatchFormat::Text;
        if (format == QLatin1String("csv"))
            f = WatchFormat::Csv;
        else if (format == QLatin1String("jsonl"))
            f = WatchFormat::Jsonl;
        else if (format != QLatin1String("text"))
            return usageError(QStringLiteral("watch: -f must be text, csv or jsonl, not %1").arg(format));
        return runWatch(options, stop, *duration, f);
    }
    const QStringList vcds = parser.values(vcdOption);
    const QStringList csvs = parser.values(csvOption);
    if (vcds.isEmpty() && csvs.isEmpty())
        return usageError(QStringLiteral("record: give at least one --vcd FILE or --csv FILE"));
    // Two writers into one file would interleave.
    const QStringList all = vcds + csvs;
    for (int i = 0; i < all.size(); ++i) {
        for (int j = 0; j < i; ++j) {
            if (RecordingFile::sameFile(all[i], all[j]))
                return usageError(QStringLiteral("record: %1 is given twice").arg(all[i]));
        }
    }
    LineSelection lines;
    if (parser.isSet(linesOption)) {
        QString why;
        const auto parsed = LineSelection::parse(parser.value(linesOption), &why);
        if (!parsed)
            return usageError(QStringLiteral("record: --lines: %1").arg(why));
        lines = *parsed;
    }
    return runRecord(options, stop, *duration, vcds, csvs, lines);
}
