/*
 * Implements the watch and record commands. runStreamCommand() parses their options and picks a
 * runner. Each runner opens the card, starts the stop watcher (whose callback only wakes the
 * session), calls begin() and runs the session with a per-report sink and a per-batch flush. watch
 * formats each report as text, CSV or JSON lines on standard output; record hands every report to
 * each VCD and CSV writer. Both end in finishSession(), where dropped reports or skipped frame
 * numbers turn the status into a failure.
 */
#include "keldactl/streamcommands.h"

#include "keldactl/card.h"
#include "keldactl/reportsession.h"
#include "keldactl/stopsignals.h"
#include "shared/recording/csvwriter.h"
#include "shared/recording/vcdwriter.h"

#include <QCommandLineParser>
#include <QFile>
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

// The lines a report changed against the levels before it: in3, out5, ...
QStringList changedLines(const GroupLevels &before, const CardReport &report)
{
    QStringList lines;
    // Line numbers count across groups: bit b of group g is line g * LinesPerGroup + b.
    const int base = report.group * LinesPerGroup;
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        // XOR leaves a 1 only where the level differs; for example, 0b0101 before and 0b0110 now
        // gives 0b0011, so bits 0 and 1. The shift binds tighter than &, so the test reads (diff
        // >> bit) & 1.
        if ((before.inputs ^ report.inputs) >> bit & 1u)
            lines << QStringLiteral("in%1").arg(base + bit);
    }
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        if ((before.outputs ^ report.outputs) >> bit & 1u)
            lines << QStringLiteral("out%1").arg(base + bit);
    }
    // Inputs come before outputs, each in ascending line order.
    return lines;
}

QByteArray hexWord(quint32 word)
{
    // Always eight upper-case hex digits after 0x, so 0xab prints as 0x000000AB.
    return "0x" + QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

// -d: seconds, > 0; -1 when not given.
std::optional<qint64> parseDuration(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    // -1 stands for no end: the session then runs until a stop signal or an output failure.
    if (!parser.isSet(option))
        return -1;
    bool ok = false;
    const double seconds = parser.value(option).toDouble(&ok);
    // Rejects text that is not a number, NaN, infinities, zero or less, and anything above 1e7
    // seconds, which keeps the microsecond value far inside qint64.
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e7)
        return std::nullopt;
    // Rounded to the nearest microsecond: 0.25 gives 250000.
    return qint64(std::llround(seconds * 1e6));
}

// The summary after the stream ends; lost reports make the run a failure.
int finishSession(const CtlOptions &options, const ReportSession &session, int status)
{
    // Only with verbose: the counters over the whole run, including how full the queue got.
    if (options.verbose)
        std::fprintf(stderr,
                     "keldactl: %llu reports, %llu frames missed, queue high-water %zu of %zu, %llu dropped\n",
                     static_cast<unsigned long long>(session.received()),
                     static_cast<unsigned long long>(session.framesMissed()), session.highWater(),
                     session.capacity(), static_cast<unsigned long long>(session.dropped()));
    // The two losses are counted separately: dropped counts reports the queue refused, while
    // framesMissed counts frame numbers skipped between reports that did arrive. Either one forces
    // Exit::Failure, whatever status came in.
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
    return status;
}

int runWatch(const CtlOptions &options, StopSignals &stop, qint64 durationUs, WatchFormat format)
{
    Card card(options);
    QString error;
    // A card that cannot be opened ends the command before the stop watcher starts.
    if (!card.open(&error))
        return failure(error);
    ReportSession session(card);
    // The callback only wakes the session; the session reads stop.stopped() itself on its next
    // pass.
    if (!stop.start([&session] { session.wake(); }))
        return failure(QStringLiteral("keldactl: cannot watch for SIGINT and SIGTERM"));
    // begin() registers the callback and reads the starting levels. levels is a copy that the sink
    // updates, so each report's changes are taken against the report before it in the same group.
    session.begin();
    QVector<GroupLevels> levels = session.initialLevels();

    // The header is the first thing in the buffer; jsonl has none.
    QByteArray out;
    if (format == WatchFormat::Text)
        out = "      time_s frame group inputs     outputs    changed\n";
    else if (format == WatchFormat::Csv)
        out = CsvWriter::header();
    const qint64 origin = session.originUs();
    const auto sink = [&](const CardReport &report) {
        // A group beyond those read at begin() grows the table, and its earlier levels are
        // default-constructed.
        if (report.group >= levels.size())
            levels.resize(report.group + 1);
        GroupLevels &before = levels[report.group];
        const QStringList changed = changedLines(before, report);
        // Stored after the comparison, so the next report of this group is compared against this
        // one.
        before = {report.inputs, report.outputs};
        switch (format) {
        case WatchFormat::Text: {
            char head[64];
            // Seconds since the origin with six decimals: a report 1.5 ms after the origin prints
            // 0.001500.
            std::snprintf(head, sizeof head, "%12.6f %5u %5u ", double(report.timeUs - origin) / 1e6, report.frame,
                          unsigned(report.group));
            out += QByteArray(head) + hexWord(report.inputs) + ' ' + hexWord(report.outputs) + ' '
                   + changed.join(QLatin1Char(' ')).toLatin1() + '\n';
            break;
        }
        case WatchFormat::Csv:
            out += CsvWriter::row(report, origin);
            break;
        case WatchFormat::Jsonl: {
            QJsonObject line;
            // Numbers go in as doubles, the numeric type of QJsonObject; 32-bit words and frame
            // counts fit exactly.
            line.insert(QStringLiteral("t_us"), double(report.timeUs - origin));
            line.insert(QStringLiteral("frame"), double(report.frame));
            line.insert(QStringLiteral("group"), int(report.group));
            line.insert(QStringLiteral("inputs"), double(report.inputs));
            line.insert(QStringLiteral("outputs"), double(report.outputs));
            line.insert(QStringLiteral("changed"), QJsonArray::fromStringList(changed));
            out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
            break;
        }
        }
    };
    // Nothing waits in a buffer while we wait for the card: the reader may
    // be a pipe.
    const auto flush = [&out] {
        // An empty buffer writes nothing, so a batch with no reports costs no system call.
        if (out.isEmpty())
            return;
        std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
        std::fflush(stdout);
        out.clear();
    };
    // The header goes out before the first report arrives.
    flush();
    session.run(durationUs, stop, sink, flush);
    card.close();
    // Exit::Ok goes in, so at this point only the session's lost reports can make watch fail.
    return finishSession(options, session, Exit::Ok);
}

int runRecord(const CtlOptions &options, StopSignals &stop, qint64 durationUs, const QStringList &vcdPaths,
              const QStringList &csvPaths)
{
    // Files first: a recording that cannot be written is not started.
    std::vector<std::unique_ptr<QFile>> vcdFiles;
    std::vector<std::unique_ptr<QFile>> csvFiles;
    // One loop serves both lists, and the pointer comparison picks the vector that gets the opened
    // file. vcdFiles and csvFiles therefore keep the order of their paths and line up index by
    // index with vcds and csvs.
    for (const QStringList *paths : {&vcdPaths, &csvPaths}) {
        for (const QString &path : *paths) {
            auto file = std::make_unique<QFile>(path);
            // Truncate empties an existing file here, before the card is opened.
            if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
                return failure(QStringLiteral("keldactl: cannot write %1: %2").arg(path, file->errorString()));
            (paths == &vcdPaths ? vcdFiles : csvFiles).push_back(std::move(file));
        }
    }

    Card card(options);
    QString error;
    if (!card.open(&error))
        return failure(error);
    ReportSession session(card);
    if (!stop.start([&session] { session.wake(); }))
        return failure(QStringLiteral("keldactl: cannot watch for SIGINT and SIGTERM"));
    session.begin();

    const int groups = card.groupCount();
    std::vector<std::unique_ptr<VcdWriter>> vcds;
    std::vector<std::unique_ptr<CsvWriter>> csvs;
    for (auto &file : vcdFiles) {
        vcds.push_back(std::make_unique<VcdWriter>(file.get(), options.cardName, groups));
        // Every writer starts from the same origin and initial levels, so all files agree on time
        // zero.
        vcds.back()->begin(session.originUs(), session.initialLevels());
    }
    for (auto &file : csvFiles) {
        csvs.push_back(std::make_unique<CsvWriter>(file.get()));
        csvs.back()->begin(session.originUs(), session.initialLevels());
    }
    const auto sink = [&](const CardReport &report) {
        for (auto &vcd : vcds)
            vcd->add(report);
        for (auto &csv : csvs)
            csv->add(report);
    };
    // The files follow the recording: what arrived is on disk, also if the
    // process is killed outright.
    const auto flush = [&] {
        // The writers flush into their QFiles first and the QFiles to the system after; in the
        // other order, the last batch could stay in the writers.
        for (auto &vcd : vcds)
            vcd->flush();
        for (auto &csv : csvs)
            csv->flush();
        for (auto &file : vcdFiles)
            file->flush();
        for (auto &file : csvFiles)
            file->flush();
    };
    flush();
    // end is the host time the run stopped at; each VCD writer takes it as its closing time.
    const qint64 end = session.run(durationUs, stop, sink, flush);
    card.close();

    int status = Exit::Ok;
    // A file fails if its writer reported failure, its last flush fails or it holds an error. Each
    // failure is reported on its own, and every file is still closed.
    auto finished = [&status](QFile &file, bool written) {
        if (!written || !file.flush() || file.error() != QFileDevice::NoError) {
            std::fprintf(stderr, "keldactl: writing %s failed: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            status = Exit::Failure;
        }
        file.close();
    };
    // vcds[i] was built on vcdFiles[i], so the same index pairs a writer with its file; the same
    // holds for csvs.
    for (std::size_t i = 0; i < vcds.size(); ++i)
        finished(*vcdFiles[i], vcds[i]->finish(end));
    for (std::size_t i = 0; i < csvs.size(); ++i)
        finished(*csvFiles[i], csvs[i]->finish());
    // status carries any file failure into finishSession, which may add failures for lost reports.
    return finishSession(options, session, status);
}

} // namespace

std::optional<int> runStreamCommand(const CtlOptions &options, StopSignals &stop)
{
    // nullopt means this function does not handle the command.
    const bool watch = options.command == QLatin1String("watch");
    if (!watch && options.command != QLatin1String("record"))
        return std::nullopt;

    QCommandLineParser parser;
    const QCommandLineOption durationOption(
        {QStringLiteral("d"), QStringLiteral("duration")},
        QStringLiteral("Seconds to run (default: until SIGINT or SIGTERM, which also end it cleanly)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption formatOption({QStringLiteral("f"), QStringLiteral("format")},
                                          QStringLiteral("text, csv (as record --csv writes) or jsonl (default text)."),
                                          QStringLiteral("FORMAT"), QStringLiteral("text"));
    const QCommandLineOption vcdOption(QStringLiteral("vcd"),
                                       QStringLiteral("Write a Value Change Dump (may be given several times)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption csvOption(QStringLiteral("csv"),
                                       QStringLiteral("Write time_us,frame,group,inputs,outputs rows (may be given "
                                                      "several times)."),
                                       QStringLiteral("FILE"));
    parser.addOption(durationOption);
    // -f exists only for watch, and --vcd and --csv only for record, so giving the other command's
    // option is a parse error.
    if (watch)
        parser.addOption(formatOption);
    else
        parser.addOptions({vcdOption, csvOption});
    // When parseCommand returns a value, the command ends with it as its status.
    if (const auto done = parseCommand(parser, options, 0, 0))
        return *done;
    const auto duration = parseDuration(parser, durationOption);
    // nullopt means -d was given but rejected; an absent -d arrives here as -1.
    if (!duration)
        return usageError(QStringLiteral("%1: -d: not a number of seconds above 0: %2")
                              .arg(options.command, parser.value(durationOption)));
    if (watch) {
        // The option's default of text makes an absent -f read as text.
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
    // record needs at least one file, of either kind.
    if (vcds.isEmpty() && csvs.isEmpty())
        return usageError(QStringLiteral("record: give at least one --vcd FILE or --csv FILE"));
    return runRecord(options, stop, *duration, vcds, csvs);
}
