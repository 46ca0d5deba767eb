/*
 * Tests the recording chain: ReportBuffer keeps the newest card reports in a ring and folds
 * dropped ones into a baseline, ReportQueue hands reports between threads, VcdWriter and CsvWriter
 * write files that readVcdRecording and readCsvRecording read back, and exportVcd and exportCsv
 * write a time span out of a buffer. Writers are called as begin or beginUnknown, then add,
 * markUnknown and restate, an optional flush, and finish; file times are relative to begin's
 * origin, so begin(5000) followed by a report at 5100 lands at 100. Results become compact strings
 * such as "0@0 1@100" (value at time) compared with the rows; sigrok-cli reads some files as an
 * outside check.
 */
#include "tests/shared/recording/sigrokreader.h"

#include "shared/recording/csvwriter.h"
#include "shared/recording/lineselection.h"
#include "shared/recording/recordingexport.h"
#include "shared/recording/recordingreader.h"
#include "shared/recording/reportbuffer.h"
#include "shared/recording/reportqueue.h"
#include "shared/recording/vcdwriter.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <limits>

// CardReport is registered as a metatype so it can travel in test data.
Q_DECLARE_METATYPE(CardReport)

namespace {

// Arguments go in the order time, frame, inputs, outputs, group; group defaults to 0.
CardReport report(qint64 timeUs, quint32 frame, quint32 inputs, quint32 outputs, quint16 group = 0)
{
    CardReport r;
    r.timeUs = timeUs;
    r.frame = frame;
    r.group = group;
    r.inputs = inputs;
    r.outputs = outputs;
    return r;
}

// A wire missing from the trace yields one change at -1 with value '?', which describe turns into
// "?@-1", the rows' way of expecting that a wire is absent.
QVector<VcdChange> changesOf(const VcdTrace &trace, const QString &name)
{
    const VcdSignal *s = trace.find(name);
    return s ? s->changes : QVector<VcdChange>{{-1, '?'}};
}

// Renders changes as "value@time" separated by spaces, e.g. "1@0 0@120".
QString describe(const QVector<VcdChange> &changes)
{
    QStringList parts;
    for (const VcdChange &c : changes)
        parts << QStringLiteral("%1@%2").arg(QLatin1Char(c.value)).arg(c.time);
    return parts.join(QLatin1Char(' '));
}

// One step of a writer's input: a report ('r'), the levels becoming unknown
// ('u') or known again without a report ('k', the levels of groups 0 and 1).
struct Step
{
    char kind = 'r';
    qint64 timeUs = 0;
    quint16 group = 0;
    // A report's levels or, for 'k', group 0's levels.
    GroupLevels levels;
    // Used only by 'k', as group 1's levels.
    GroupLevels levels1;
};

Step reportStep(qint64 timeUs, quint16 group, quint32 inputs, quint32 outputs)
{
    return {'r', timeUs, group, {inputs, outputs}, {}};
}

Step unknownStep(qint64 timeUs)
{
    return {'u', timeUs, 0, {}, {}};
}

// group stays 0 because restate receives the levels of both groups.
Step restateStep(qint64 timeUs, GroupLevels group0, GroupLevels group1)
{
    return {'k', timeUs, 0, group0, group1};
}

// Renders notes as "text@time/reportsBefore", e.g. "paused@250/2" for a note written after two
// reports.
QString describeNotes(const QVector<CsvNote> &notes)
{
    QStringList parts;
    for (const CsvNote &n : notes)
        parts << QStringLiteral("%1@%2/%3").arg(n.text).arg(n.timeUs).arg(n.reportsBefore);
    return parts.join(QLatin1Char(' '));
}

// End time of an unknown span that never closes.
constexpr qint64 PauseOpen = std::numeric_limits<qint64>::max();

// A selection that does not parse becomes none() rather than failing; nullptr skips the error
// text.
LineSelection lines(const QString &text)
{
    return LineSelection::parse(text, nullptr).value_or(LineSelection::none());
}

// A device that takes the first `room` bytes and then refuses, like a full disk.
class FullDevice : public QIODevice
{
public:
    // Opens itself write-only so a writer can use it at once.
    explicit FullDevice(qint64 room)
        : room(room)
    {
        open(QIODevice::WriteOnly);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Takes what fits and returns the short count, then fails: with room 100, a write of 150 bytes
    // returns 100 and the next one returns -1.
    qint64 writeData(const char *, qint64 len) override
    {
        if (room <= 0)
            return -1;
        const qint64 n = qMin(len, room);
        room -= n;
        return n;
    }

private:
    qint64 room;
};

} // namespace

// Both serve as element types of test-data columns.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(UnknownSpan)

class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void framesMissed_data();
    void framesMissed();
    void bufferKeepsNewestAndFoldsBaseline();
    void bufferLevelsBeforeWithTwoGroups();
    void bufferLowerBoundAndOrder();
    void bufferContiguousRuns();
    void queueDropsBeyondCapacity();
    void queueHandsOverEverythingAcrossThreads();
    void vcdRoundTrip();
    void vcdWiresPerGroup();
    void vcdScopeName_data();
    void vcdScopeName();
    void csvRoundTrip();
    void spanExportStartsFromLevelsThen();
    void writersFlushOnDemand_data();
    void writersFlushOnDemand();
    void writerReportsFullDevice_data();
    void writerReportsFullDevice();
    void readerRejects_data();
    void readerRejects();
    void sigrokReadsTheVcd_data();
    void sigrokReadsTheVcd();
    void lineSelectionParse_data();
    void lineSelectionParse();
    void lineSelectionBuiltLineByLine();
    void writersCarrySelectedLines_data();
    void writersCarrySelectedLines();
    void vcdUnknownSpans_data();
    void vcdUnknownSpans();
    void csvUnknownSpans();
    void exportUnknownSpans_data();
    void exportUnknownSpans();
    void sigrokReadsUnknownAndSelectedLines();
};

// The rows show an 8-bit counter running from 1 to 255 and back to 1, skipping 0; a 0 means the
// card started again, and a repeat counts nothing. So 254 to 2 misses 255 and 1, two frames; 1 to
// 255 misses 2 through 254, 253 frames; 0x105 to 0x206 is 5 to 6 by the low byte, none missed.
void TestRecording::framesMissed_data()
{
    QTest::addColumn<quint32>("previous");
    QTest::addColumn<quint32>("next");
    QTest::addColumn<int>("missed");
    QTest::newRow("next in line") << 5u << 6u << 0;
    QTest::newRow("one lost") << 5u << 7u << 1;
    QTest::newRow("repeat is uncounted") << 9u << 9u << 0;
    QTest::newRow("after start-up") << 0u << 1u << 0;
    QTest::newRow("wrap skips zero") << 255u << 1u << 0;
    QTest::newRow("lost across wrap") << 254u << 2u << 2;
    QTest::newRow("restart") << 17u << 0u << 0;
    QTest::newRow("almost a full turn") << 1u << 255u << 253;
    QTest::newRow("only the low byte counts") << 0x105u << 0x206u << 0;
}

void TestRecording::framesMissed()
{
    QFETCH(quint32, previous);
    QFETCH(quint32, next);
    QFETCH(int, missed);
    // The leading :: reaches the free function, which the slot's own name would otherwise hide.
    QCOMPARE(::framesMissed(previous, next), missed);
}

void TestRecording::bufferKeepsNewestAndFoldsBaseline()
{
    // A ring of 3: reports 1 to 5 leave 3, 4 and 5, and 1 and 2 are dropped.
    ReportBuffer buffer(3);
    buffer.start(1000, {{0x0, 0x0}});
    for (int i = 1; i <= 5; ++i)
        buffer.append(report(1000 + i * 10, quint32(i), quint32(i), quint32(i << 8)));
    QCOMPARE(buffer.size(), std::size_t(3));
    QCOMPARE(buffer.appended(), quint64(5));
    QCOMPARE(buffer.dropped(), quint64(2));
    QCOMPARE(buffer.at(0).frame, 3u);
    QCOMPARE(buffer.last().frame, 5u);
    // The two dropped reports moved the baseline to the second one's levels.
    QCOMPARE(buffer.baseline().value(0), (GroupLevels{2, 2 << 8}));
    QCOMPARE(buffer.current().value(0), (GroupLevels{5, 5 << 8}));
    // levelsBefore(1) gives the levels once index 0, frame 3, is applied.
    QCOMPARE(buffer.levelsBefore(1).value(0), (GroupLevels{3, 3 << 8}));

    // clear empties the ring but moves the baseline to the current levels and keeps the origin.
    buffer.clear();
    QVERIFY(buffer.isEmpty());
    QCOMPARE(buffer.baseline().value(0), (GroupLevels{5, 5 << 8}));
    QCOMPARE(buffer.originUs(), qint64(1000));
}

// Each group keeps its own levels: before index 2, group 0 has the index-1 report (0x20) and group
// 1 the index-0 one (0x10); before index 0, group 1 still has its start levels, and an index past
// the end gives the current levels.
void TestRecording::bufferLevelsBeforeWithTwoGroups()
{
    ReportBuffer buffer(100);
    buffer.start(0, {{1, 1}, {2, 2}});
    buffer.append(report(10, 1, 0x10, 0, 1));
    buffer.append(report(20, 2, 0x20, 0, 0));
    buffer.append(report(30, 3, 0x30, 0, 0));
    const QVector<GroupLevels> before = buffer.levelsBefore(2);
    QCOMPARE(before.size(), 2);
    QCOMPARE(before[0], (GroupLevels{0x20, 0}));
    QCOMPARE(before[1], (GroupLevels{0x10, 0}));
    QCOMPARE(buffer.levelsBefore(0)[1], (GroupLevels{2, 2}));
    QCOMPARE(buffer.levelsBefore(99), buffer.current());
}

void TestRecording::bufferLowerBoundAndOrder()
{
    ReportBuffer buffer(4);
    buffer.start(0, {});
    for (qint64 t : {5, 10, 10, 20, 30, 40})
        buffer.append(report(t, 1, 0, 0));
    // Holds 10, 20, 30, 40 after two drops.
    QCOMPARE(buffer.lowerBound(0), std::size_t(0));
    // lowerBound(t) is the index of the first held report at time t or later: 11 finds 20 at 1, 30
    // finds itself at 2, and 41 finds none, giving the size, 4.
    QCOMPARE(buffer.lowerBound(11), std::size_t(1));
    QCOMPARE(buffer.lowerBound(30), std::size_t(2));
    QCOMPARE(buffer.lowerBound(41), std::size_t(4));
    // A report stamped earlier than the last one is held at the last time.
    buffer.append(report(35, 1, 0, 0));
    // 35 is earlier than 40, so the report is held at 40 and held times never go backwards.
    QCOMPARE(buffer.last().timeUs, qint64(40));
}

void TestRecording::bufferContiguousRuns()
{
    // Every fill of a ring of 5, wrapped or not: the runs tile the reports in
    // order and each run is one piece of memory.
    for (int appended = 0; appended <= 12; ++appended) {
        // Every loop turn builds a fresh ring, so each fill from 0 to 12 is tested on its own.
        ReportBuffer buffer(5);
        buffer.start(0, {GroupLevels{}});
        for (int i = 0; i < appended; ++i)
            buffer.append(report(i, quint32(i), 0, quint32(i)));
        std::size_t index = 0;
        int runs = 0;
        while (index < buffer.size()) {
            // contiguousFrom(index) gives how many reports from index on lie next to each other in
            // memory; the pointer checks below prove it, and a wrapped ring splits into at most
            // two runs.
            const std::size_t run = buffer.contiguousFrom(index);
            QVERIFY(run > 0);
            const CardReport *first = &buffer.at(index);
            for (std::size_t k = 0; k < run; ++k)
                QCOMPARE(&first[k], &buffer.at(index + k));
            index += run;
            ++runs;
        }
        QCOMPARE(index, buffer.size());
        QVERIFY(runs <= 2);
        // At the end no run is left, which ends a caller's loop.
        QCOMPARE(buffer.contiguousFrom(buffer.size()), std::size_t(0));
    }
}

void TestRecording::queueDropsBeyondCapacity()
{
    // Capacity 2: the third push is refused and counted; takeAll moves both out and returns 2,
    // after which pushing works again, while highWater stays at the 2 once held.
    ReportQueue queue(2);
    QVERIFY(queue.push(report(1, 1, 0, 0)));
    QVERIFY(queue.push(report(2, 2, 0, 0)));
    QVERIFY(!queue.push(report(3, 3, 0, 0)));
    QCOMPARE(queue.dropped(), quint64(1));
    std::vector<CardReport> out;
    QCOMPARE(queue.takeAll(out), std::size_t(2));
    QCOMPARE(out.back().frame, 2u);
    QVERIFY(queue.push(report(4, 4, 0, 0)));
    QCOMPARE(queue.highWater(), std::size_t(2));
}

void TestRecording::queueHandsOverEverythingAcrossThreads()
{
    // The capacity equals Total, so no push is refused for lack of room, and any loss or
    // reordering shows in the checks.
    constexpr int Total = 200000;
    ReportQueue queue(Total);
    std::atomic<bool> done{false};
    QThread *producer = QThread::create([&] {
        for (int i = 0; i < Total; ++i)
            queue.push(report(i, quint32(i), 0, 0));
        // done is set before wake, so a consumer woken by it sees done.
        done = true;
        queue.wake();
    });
    producer->start();
    std::vector<CardReport> got;
    // Runs until the producer is done and every report is in; each wait returns after at most 100
    // ms.
    while (!done || got.size() < std::size_t(Total)) {
        queue.waitAndTakeAll(got, 100);
        // After done, a last takeAll picks up reports pushed after the previous wait; the loop
        // ends once that finds nothing.
        if (done && queue.takeAll(got) == 0)
            break;
    }
    producer->wait();
    delete producer;
    QCOMPARE(got.size(), std::size_t(Total));
    QCOMPARE(queue.dropped(), quint64(0));
    // The push order must survive the handover, frame for frame.
    for (int i = 0; i < Total; ++i) {
        if (got[std::size_t(i)].frame != quint32(i))
            QFAIL(qPrintable(QStringLiteral("out of order at %1").arg(i)));
    }
}

void TestRecording::vcdRoundTrip()
{
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    // One group gives 64 wires, in0 to in31 and out0 to out31, under a scope made from the card
    // name.
    VcdWriter writer(&file, QStringLiteral("127.0.0.1:8088"), 1);
    // Times in the file are relative to 5000, so the report at 5100 lands at 100.
    writer.begin(5000, {{0x1, 0x0}});
    writer.add(report(5100, 1, 0x1, 0x8));                  // out3 rises
    writer.add(report(5100, 1, 0x1, 0x8));                  // nothing changed: nothing written
    writer.add(report(5120, 2, 0x0, 0x0));                  // in0 and out3 fall together
    writer.add(report(5000 + 1000000, 3, 0x80000000, 0x0)); // in31, one second in
    // A burst delivered within one microsecond: each report keeps its edge.
    writer.add(report(5000 + 1500000, 4, 0x80000000, 0x8));
    // The second and third reports at this microsecond are written at 1500001 and 1500002, one
    // after the time taken before each.
    writer.add(report(5000 + 1500000, 5, 0x80000000, 0x0));
    writer.add(report(5000 + 1500000, 6, 0x80000000, 0x8));
    writer.add(report(5000 + 1500001, 7, 0x80000000, 0x0)); // its own time is taken already
    writer.add(report(5000 + 1600000, 8, 0x80000000, 0x8)); // back on its own time
    QVERIFY(writer.finish(5000 + 2000000));

    file.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
    QCOMPARE(trace.timescaleNs, qint64(1000));
    QCOMPARE(trace.signalList.size(), 64);
    QCOMPARE(trace.signalList.first().scope, QStringLiteral("127_0_0_1_8088"));
    // endTime is finish's time less the origin, 2000000.
    QCOMPARE(trace.endTime, qint64(2000000));
    QCOMPARE(describe(changesOf(trace, "out3")),
             QStringLiteral("0@0 1@100 0@120 1@1500000 0@1500001 1@1500002 0@1500003 1@1600000"));
    QCOMPARE(describe(changesOf(trace, "in0")), QStringLiteral("1@0 0@120"));
    QCOMPARE(describe(changesOf(trace, "in31")), QStringLiteral("0@0 1@1000000"));
    // out0 never changed, so only its level at 0 shows.
    QCOMPARE(describe(changesOf(trace, "out0")), QStringLiteral("0@0"));
}

void TestRecording::vcdWiresPerGroup()
{
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    // Two groups give 128 wires; line b of group g is named with the number 32 g + b.
    VcdWriter writer(&file, QStringLiteral("card"), 2);
    writer.begin(0, {{0, 0}, {0, 0}});
    writer.add(report(10, 1, 0, 0x2, 1)); // group 1, line 1 = out33
    writer.add(report(20, 2, 0, 0x2, 3)); // no group 3: ignored
    QVERIFY(writer.finish(30));
    file.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
    QCOMPARE(trace.signalList.size(), 128);
    QCOMPARE(describe(changesOf(trace, "out33")), QStringLiteral("0@0 1@10"));
    QCOMPARE(describe(changesOf(trace, "out1")), QStringLiteral("0@0"));
    QCOMPARE(trace.endTime, qint64(30));
}

void TestRecording::vcdScopeName_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("scope");
    // The rows expect every character other than an ASCII letter, digit or underscore to become
    // one '_', so two Chinese characters give "__", and an empty name to become "card".
    QTest::newRow("address") << "10.0.0.7:8088"
                             << "10_0_0_7_8088";
    QTest::newRow("device path") << "/dev/ttyUSB0"
                                 << "_dev_ttyUSB0";
    QTest::newRow("blank") << "card 3"
                           << "card_3";
    QTest::newRow("empty") << ""
                           << "card";
    QTest::newRow("non-ascii") << QStringLiteral("板卡") << "__";
}

void TestRecording::vcdScopeName()
{
    QFETCH(QString, card);
    QFETCH(QString, scope);
    QCOMPARE(VcdWriter::scopeName(card), scope);
}

void TestRecording::csvRoundTrip()
{
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    // Times are written relative to begin's origin, 1000.
    CsvWriter writer(&file);
    // begin writes one "start" row per group at time 0 with its levels and an empty frame; reports
    // follow as time, frame, group, and words as 0x with eight uppercase hex digits.
    writer.begin(1000, {{0x3, 0x5}, {0x0, 0x1}});
    const QVector<CardReport> written{report(1000, 0, 0, 0), report(1250, 17, 0xDEADBEEF, 0x1, 1),
                                      report(1300, 255, 0xFFFFFFFF, 0x80000000)};
    for (const CardReport &r : written)
        writer.add(r);
    // markUnknown writes a row with only time and note; a note holding a comma or quotes is
    // quoted, with its quotes doubled.
    writer.markUnknown(1400, QStringLiteral("link lost, \"card 0\""));
    QVERIFY(writer.finish());
    // The levels at time 0 come first, as in the VCD.
    QVERIFY2(file.data().startsWith("time_us,frame,group,inputs,outputs,note\n"
                                    "0,,0,0x00000003,0x00000005,start\n0,,1,0x00000000,0x00000001,start\n"
                                    "0,0,0,0x00000000,0x00000000,\n250,17,1,0xDEADBEEF,0x00000001,\n"),
             file.data().constData());
    QVERIFY2(file.data().endsWith("\n400,,,,,\"link lost, \"\"card 0\"\"\"\n"), file.data().constData());

    file.seek(0);
    QVector<CardReport> read;
    QVector<CsvNote> notes;
    QString error;
    QVERIFY2(readCsvRecording(&file, &read, &error, &notes), qPrintable(error));
    // The two start rows and the link-lost row come back as notes: start notes carry levels, the
    // link-lost note none, and its reportsBefore of 3 counts the report rows above it.
    QCOMPARE(notes.size(), 3);
    QCOMPARE(notes[1].text, QStringLiteral("start"));
    QVERIFY(notes[1].hasLevels);
    QCOMPARE(notes[1].group, quint16(1));
    QCOMPARE(notes[1].levels, (GroupLevels{0x0, 0x1}));
    QCOMPARE(notes[2].text, QStringLiteral("link lost, \"card 0\""));
    QVERIFY(!notes[2].hasLevels);
    QCOMPARE(notes[2].timeUs, qint64(400));
    QCOMPARE(notes[2].reportsBefore, 3);
    QCOMPARE(read.size(), written.size());
    for (int i = 0; i < read.size(); ++i) {
        // The reader gives times relative to the origin, hence written minus 1000.
        QCOMPARE(read[i].timeUs, written[i].timeUs - 1000);
        QCOMPARE(read[i].frame, written[i].frame);
        QCOMPARE(read[i].group, written[i].group);
        QCOMPARE(read[i].inputs, written[i].inputs);
        QCOMPARE(read[i].outputs, written[i].outputs);
    }
}

void TestRecording::spanExportStartsFromLevelsThen()
{
    // out3 rises at 100 and 300 and falls at 200 and 400.
    ReportBuffer buffer;
    buffer.start(0, {{0, 0}});
    buffer.append(report(100, 1, 0, 0x8));
    buffer.append(report(200, 2, 0, 0x0));
    buffer.append(report(300, 3, 0, 0x8));
    buffer.append(report(400, 4, 0, 0x0));

    QBuffer vcd;
    vcd.open(QIODevice::ReadWrite);
    // Exports the span 150 to 350; times in the result are shifted by -150, so the fall at 200
    // lands at 50 and the rise at 300 at 150.
    QVERIFY(exportVcd(&vcd, QStringLiteral("card"), buffer, 150, 350));
    vcd.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&vcd, &trace, &error), qPrintable(error));
    // out3 was high at 150 (since 100): the span starts high, falls at 50, rises at 150.
    QCOMPARE(describe(changesOf(trace, "out3")), QStringLiteral("1@0 0@50 1@150"));
    // The trace ends at 350 - 150.
    QCOMPARE(trace.endTime, qint64(200));

    QBuffer csv;
    csv.open(QIODevice::ReadWrite);
    QVERIFY(exportCsv(&csv, buffer, 150, 350));
    csv.seek(0);
    QVector<CardReport> rows;
    QVERIFY2(readCsvRecording(&csv, &rows, &error), qPrintable(error));
    // Only the reports at 200 and 300 lie inside the span, the first one at 50.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].timeUs, qint64(50));
    QCOMPARE(rows[1].frame, 3u);
}

void TestRecording::writersFlushOnDemand_data()
{
    QTest::addColumn<bool>("vcd");
    QTest::newRow("vcd") << true;
    QTest::newRow("csv") << false;
}

// A recording that follows the card on disk: what was added is in the file
// after flush(), long before the flush size, and the file still ends well.
void TestRecording::writersFlushOnDemand()
{
    QFETCH(bool, vcd);
    // Both writers share one buffer; only the one begun receives reports.
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    VcdWriter vcdWriter(&file, QStringLiteral("card"), 1);
    CsvWriter csvWriter(&file);
    if (vcd)
        vcdWriter.begin(0, {{0, 0}});
    else
        csvWriter.begin(0, {{0, 0}});
    const CardReport rise = report(100, 1, 0, 0x8);
    vcd ? vcdWriter.add(rise) : csvWriter.add(rise);
    QVERIFY(vcd ? vcdWriter.flush() : csvWriter.flush());
    // The VCD's tail is the timestamp and the rise of wire 35, out3 after the 32 inputs; the CSV's
    // tail is CsvWriter::row for the same report.
    const QByteArray expected = vcd ? "#100\n1" + VcdWriter::identifier(32 + 3) + '\n' : CsvWriter::row(rise, 0);
    QVERIFY2(file.data().endsWith(expected), file.data().right(200).constData());

    const CardReport fall = report(200, 2, 0, 0x0);
    vcd ? vcdWriter.add(fall) : csvWriter.add(fall);
    // finish after more adds must still give a whole file that reads back.
    QVERIFY(vcd ? vcdWriter.finish(300) : csvWriter.finish());
    file.seek(0);
    QString error;
    if (vcd) {
        VcdTrace trace;
        QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
        QCOMPARE(describe(changesOf(trace, "out3")), QStringLiteral("0@0 1@100 0@200"));
        QCOMPARE(trace.endTime, qint64(300));
    } else {
        QVector<CardReport> rows;
        QVERIFY2(readCsvRecording(&file, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].frame, 2u);
    }
}

void TestRecording::writerReportsFullDevice_data()
{
    QTest::addColumn<bool>("vcd");
    // The rows stay below or go past the writers' flush size, so the device's refusal arrives
    // either at finish or while adding; in both cases finish must report false.
    QTest::addColumn<int>("reports");
    QTest::newRow("vcd, small") << true << 10;
    QTest::newRow("vcd, past the flush size") << true << 20000;
    QTest::newRow("csv, small") << false << 10;
    QTest::newRow("csv, past the flush size") << false << 20000;
}

void TestRecording::writerReportsFullDevice()
{
    QFETCH(bool, vcd);
    QFETCH(int, reports);
    // The device accepts only the first 100 bytes.
    FullDevice device(100);
    bool ok = false;
    if (vcd) {
        VcdWriter writer(&device, QStringLiteral("card"), 1);
        writer.begin(0, {{0, 0}});
        for (int i = 0; i < reports; ++i)
            writer.add(report(i, 1, quint32(i), 0));
        ok = writer.finish(reports);
    } else {
        CsvWriter writer(&device);
        writer.begin(0, {{0, 0}});
        for (int i = 0; i < reports; ++i)
            writer.add(report(i, 1, quint32(i), 0));
        ok = writer.finish();
    }
    QVERIFY(!ok);
}

void TestRecording::readerRejects_data()
{
    QTest::addColumn<bool>("vcd");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    // The CSV rows show the rules: a word needs 0x and at most eight hex digits, a row needs every
    // column, a levels row needs a note, a note with a group needs both words, a report row has no
    // note, a quoted note closes on its line, and once the header has a note column every row has
    // one.
    QTest::newRow("csv header") << false << QByteArray("t,f\n1,2\n") << "line 1: not a recording header";
    QTest::newRow("csv word without 0x")
        << false << QByteArray("time_us,frame,group,inputs,outputs\n0,1,0,FF,0x0\n") << "line 2: not a report row";
    QTest::newRow("csv word too wide")
        << false << QByteArray("time_us,frame,group,inputs,outputs\n0,1,0,0x100000000,0x0\n")
        << "line 2: not a report row";
    QTest::newRow("csv short row")
        << false << QByteArray("time_us,frame,group,inputs,outputs\n0,1,0,0x1\n") << "line 2: not a report row";
    const QByteArray noted("time_us,frame,group,inputs,outputs,note\n");
    QTest::newRow("csv levels row without a note")
        << false << noted + "0,,0,0x1,0x0,\n"
        << "line 2: not a report row";
    QTest::newRow("csv note with half the levels") << false << noted + "0,,0,,,start\n"
                                                   << "line 2: not a report row";
    QTest::newRow("csv report with a note") << false << noted + "0,1,0,0x1,0x0,start\n"
                                            << "line 2: not a report row";
    QTest::newRow("csv note quoted open") << false << noted + "0,,,,,\"link lost\n"
                                          << "line 2: not a report row";
    QTest::newRow("csv note column missing") << false << noted + "0,1,0,0x1,0x0\n"
                                             << "line 2: not a report row";
    // The VCD rows: only one-bit wires, times that never go back, changes to declared identifiers
    // only, a required $enddefinitions, and no picosecond timescale.
    QTest::newRow("vcd wide wire") << true
                                   << QByteArray("$scope module a $end $var wire 8 ! bus $end $upscope $end "
                                                 "$enddefinitions $end")
                                   << "wire bus is not 1 bit wide";
    QTest::newRow("vcd backward time")
        << true
        << QByteArray("$var wire 1 ! a $end $enddefinitions $end #10 1! #5 0!") << "bad or backward timestamp '#5'";
    QTest::newRow("vcd undeclared wire")
        << true << QByteArray("$var wire 1 ! a $end $enddefinitions $end #0 1\"")
        << "change of an undeclared wire '1\"'";
    QTest::newRow("vcd no definitions end") << true << QByteArray("$var wire 1 ! a $end") << "no $enddefinitions";
    QTest::newRow("vcd picoseconds") << true << QByteArray("$timescale 1 ps $end $enddefinitions $end")
                                     << "unsupported timescale";
}

void TestRecording::readerRejects()
{
    QFETCH(bool, vcd);
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    // The QBuffer reads the row's text in place.
    QBuffer file(&text);
    file.open(QIODevice::ReadOnly);
    QString got;
    bool ok = true;
    if (vcd) {
        VcdTrace trace;
        ok = readVcdRecording(&file, &trace, &got);
    } else {
        QVector<CardReport> reports;
        ok = readCsvRecording(&file, &reports, &got);
    }
    QVERIFY(!ok);
    // The message must match word for word.
    QCOMPARE(got, error);
}

void TestRecording::sigrokReadsTheVcd_data()
{
    QTest::addColumn<qint64>("endUs");
    QTest::newRow("stopped later") << qint64(2000);
    // libsigrok takes the last timestamp as the end and keeps no change
    // made there: the file must end after its last change.
    QTest::newRow("stopped at the last report") << qint64(1200);
}

// A reader nobody here wrote: sigrok-cli (libsigrok's VCD input) must take the
// file and see the same edges.
void TestRecording::sigrokReadsTheVcd()
{
    QFETCH(qint64, endUs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("pulses.vcd"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        VcdWriter writer(&file, QStringLiteral("127.0.0.1:8088"), 1);
        writer.begin(0, {{0x1, 0x0}});
        quint32 frame = 0;
        for (int i = 0; i < 3; ++i) {
            // out3 pulses 20 µs high every 40 µs, rising at 1000, 1040 and 1080.
            writer.add(report(1000 + i * 40, ++frame, 0x1, 0x8));
            writer.add(report(1020 + i * 40, ++frame, 0x1, 0x0));
        }
        // A pulse the host received within one microsecond still shows.
        writer.add(report(1200, ++frame, 0x1, 0x8));
        // Written at 1201, one microsecond after the rise.
        writer.add(report(1200, ++frame, 0x1, 0x0));
        // Both rows expect 0@1201, so finish(1200) must still let the file end after that change.
        QVERIFY(writer.finish(endUs));
    }
    QString problem;
    int wires = 0;
    const QStringList out3 = sigrokEdges(path, QStringLiteral("out3"), &problem, &wires);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // One group: 64 wires.
    QCOMPARE(wires, 64);
    QCOMPARE(out3.join(QLatin1Char(' ')), QStringLiteral("0@0 1@1000 0@1020 1@1040 0@1060 1@1080 0@1100 1@1200 0@1201"));
    // in0 never changed.
    QCOMPARE(sigrokEdges(path, QStringLiteral("in0"), &problem), QStringList{QStringLiteral("1@0")});
}

// Masks are per group: in31-33 sets bit 31 of group 0 and bits 0 and 1 of group 1 (0x3); "in5,
// IN3-4 ,in3" merges, without regard to case or spaces, into in3-5, mask 0x38; "out,in" becomes
// "all". Lines run from 0 to 65535.
void TestRecording::lineSelectionParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical"); // empty: rejected
    QTest::addColumn<QString>("error");
    QTest::addColumn<quint32>("inputs0");
    QTest::addColumn<quint32>("inputs1");
    QTest::addColumn<quint32>("outputs0");
    QTest::newRow("range and line") << "in0-7,out3"
                                    << "in0-7,out3" << QString() << 0xFFu << 0u << 0x8u;
    QTest::newRow("across groups") << "in31-33"
                                   << "in31-33" << QString() << 0x80000000u << 0x3u << 0u;
    QTest::newRow("joined and sorted") << "in5, IN3-4 ,in3,out0"
                                       << "in3-5,out0" << QString() << 0x38u << 0u << 0x1u;
    QTest::newRow("every input") << "in,out2"
                                 << "in,out2" << QString() << ~0u << ~0u << 0x4u;
    QTest::newRow("all") << "all"
                         << "all" << QString() << ~0u << ~0u << ~0u;
    QTest::newRow("every output and every input") << "out,in"
                                                  << "all" << QString() << ~0u << ~0u << ~0u;
    // An empty text counts as one empty item.
    QTest::newRow("empty") << "" << QString() << "an empty item in ''" << 0u << 0u << 0u;
    QTest::newRow("empty item") << "in0,,out1" << QString() << "an empty item in 'in0,,out1'" << 0u << 0u << 0u;
    QTest::newRow("not a line") << "pin3" << QString()
                                << "'pin3' is not inN, outN, a range like in0-7, in, out or all" << 0u << 0u << 0u;
    QTest::newRow("backwards") << "in7-0" << QString() << "'in7-0': the range runs backwards" << 0u << 0u << 0u;
    QTest::newRow("open range") << "out3-" << QString() << "'out3-': a line is a number from 0 to 65535" << 0u
                                << 0u << 0u;
    QTest::newRow("sign") << "in+1" << QString() << "'in+1': a line is a number from 0 to 65535" << 0u << 0u << 0u;
    QTest::newRow("too high") << "in65536" << QString() << "'in65536': a line is a number from 0 to 65535" << 0u
                              << 0u << 0u;
}

void TestRecording::lineSelectionParse()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QFETCH(QString, error);
    QString why;
    // parse returns an empty optional on error and puts the message in why.
    const auto parsed = LineSelection::parse(text, &why);
    if (canonical.isEmpty()) {
        QVERIFY(!parsed);
        QCOMPARE(why, error);
        return;
    }
    QVERIFY2(parsed, qPrintable(why));
    QCOMPARE(parsed->toString(), canonical);
    QFETCH(quint32, inputs0);
    QFETCH(quint32, inputs1);
    QFETCH(quint32, outputs0);
    QCOMPARE(parsed->inputMask(0), inputs0);
    QCOMPARE(parsed->inputMask(1), inputs1);
    QCOMPARE(parsed->outputMask(0), outputs0);
    // The canonical text reads back as the same selection.
    QCOMPARE(LineSelection::parse(canonical, nullptr), parsed);
}

// The recorder's way: start from nothing and add the lines it shows.
void TestRecording::lineSelectionBuiltLineByLine()
{
    // A default LineSelection selects every line, none() selects nothing; with nothing selected,
    // highestLine is -1 and the text is empty.
    QVERIFY(LineSelection().isAll());
    LineSelection s = LineSelection::none();
    QVERIFY(s.isEmpty());
    QCOMPARE(s.highestLine(), -1);
    QCOMPARE(s.toString(), QString());
    // Lines added out of order still print sorted, inputs first, and compare equal to the same
    // selection parsed.
    s.addOutput(40);
    s.addInput(2);
    s.addInput(1);
    s.addOutput(-1);                         // no such line
    s.addOutput(LineSelection::MaxLine + 1); // nor this
    QVERIFY(!s.isEmpty());
    QVERIFY(s.hasInput(1) && s.hasInput(2) && !s.hasInput(0) && !s.hasInput(40));
    QVERIFY(s.hasOutput(40) && !s.hasOutput(8));
    QCOMPARE(s.highestLine(), 40);
    QCOMPARE(s.toString(), QStringLiteral("in1-2,out40"));
    QCOMPARE(s, lines(QStringLiteral("out40,in1-2")));
    QVERIFY(s != lines(QStringLiteral("out40,in1-3")));
    s.addAllOutputs();
    QCOMPARE(s.toString(), QStringLiteral("in1-2,out"));
    QVERIFY(s.hasOutput(8));
}

// All rows share start levels and three reports: in0 falls at 100, out3 at 200, and group 1's
// out33 rises at 300. The CSV sets unselected bits to 0 and has rows only for groups holding a
// selected line.
void TestRecording::writersCarrySelectedLines_data()
{
    QTest::addColumn<QString>("selection");
    QTest::addColumn<QStringList>("wires");
    QTest::addColumn<QList<qint64>>("times"); // the VCD's timestamps after 0
    QTest::addColumn<QByteArray>("csv");      // the CSV after its header
    // The VCD's wire order: per group, in then out, 32 of each.
    QStringList all;
    for (int g = 0; g < 2; ++g) {
        for (const char *kind : {"in", "out"}) {
            for (int bit = 0; bit < 32; ++bit)
                all << QStringLiteral("%1%2").arg(QLatin1String(kind)).arg(g * 32 + bit);
        }
    }
    // With everything selected, all 128 wires appear, every report leaves a timestamp and the CSV
    // keeps every bit.
    QTest::newRow("all") << "all" << all << QList<qint64>{100, 200, 300}
                         << QByteArray("0,,0,0x000000FF,0x0000000F,start\n0,,1,0x00000003,0x00000001,start\n"
                                       "100,1,0,0x000000FE,0x0000000F,\n200,2,0,0x000000FE,0x00000007,\n"
                                       "300,3,1,0x00000003,0x00000003,\n");
    QStringList first8;
    for (int line = 0; line < 8; ++line)
        first8 << QStringLiteral("in%1").arg(line);
    // in0-7,out3 masks inputs to 0xFF and outputs to 0x08, so the CSV shows 0x000000FE once in0
    // falls and 0x00000000 once out3 does.
    QTest::newRow("group 0 only") << "in0-7,out3" << (first8 << QStringLiteral("out3")) << QList<qint64>{100, 200}
                                  << QByteArray("0,,0,0x000000FF,0x00000008,start\n100,1,0,0x000000FE,0x00000008,\n"
                                                "200,2,0,0x000000FE,0x00000000,\n");
    // in7 never changes: the reports that change only unselected lines
    // leave no timestamp.
    QTest::newRow("an unchanging line") << "in7" << QStringList{"in7"} << QList<qint64>{}
                                        << QByteArray("0,,0,0x00000080,0x00000000,start\n100,1,0,0x00000080,0x00000000,\n"
                                                      "200,2,0,0x00000080,0x00000000,\n");
    // Only group 1 appears in the CSV, its start row and the report at 300.
    QTest::newRow("group 1 only") << "out33" << QStringList{"out33"} << QList<qint64>{300}
                                  << QByteArray("0,,1,0x00000000,0x00000000,start\n300,3,1,0x00000000,0x00000002,\n");
    // out64-70 would belong to a third group, which a two-group card lacks, so only out3 remains
    // and only its fall at 200 leaves a timestamp.
    QTest::newRow("beyond the card") << "out3,out64-70" << QStringList{"out3"} << QList<qint64>{200}
                                     << QByteArray("0,,0,0x00000000,0x00000008,start\n100,1,0,0x00000000,0x00000008,\n"
                                                   "200,2,0,0x00000000,0x00000000,\n");
}

// The lines of a selection and no others, in both writers.
void TestRecording::writersCarrySelectedLines()
{
    QFETCH(QString, selection);
    QFETCH(QStringList, wires);
    QFETCH(QList<qint64>, times);
    QFETCH(QByteArray, csv);
    const QVector<GroupLevels> start{{0xFF, 0x0F}, {0x3, 0x1}};
    const QVector<CardReport> reports{report(100, 1, 0xFE, 0x0F, 0), report(200, 2, 0xFE, 0x07, 0),
                                      report(300, 3, 0x3, 0x3, 1)};
    QBuffer vcdFile;
    vcdFile.open(QIODevice::ReadWrite);
    // Both writers get the same selection and input, so the VCD and the CSV must agree on which
    // lines exist.
    VcdWriter vcd(&vcdFile, QStringLiteral("card"), 2, lines(selection));
    vcd.begin(0, start);
    QBuffer csvFile;
    csvFile.open(QIODevice::ReadWrite);
    CsvWriter csvWriter(&csvFile, lines(selection));
    csvWriter.begin(0, start);
    for (const CardReport &r : reports) {
        vcd.add(r);
        csvWriter.add(r);
    }
    QVERIFY(vcd.finish(0));
    QVERIFY(csvWriter.finish());

    vcdFile.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&vcdFile, &trace, &error), qPrintable(error));
    QStringList names;
    for (const VcdSignal &signal : trace.signalList)
        names << signal.name;
    QCOMPARE(names, wires);
    QList<qint64> seen;
    for (const VcdSignal &signal : trace.signalList) {
        for (const VcdChange &change : signal.changes) {
            // Each timestamp after 0 is kept once, then sorted, to compare with the row's times.
            if (change.time > 0 && !seen.contains(change.time))
                seen << change.time;
        }
    }
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, times);
    // These checks run only for wires that the selection kept.
    if (const VcdSignal *in0 = trace.find(QStringLiteral("in0")))
        QCOMPARE(describe(in0->changes), QStringLiteral("1@0 0@100"));
    if (const VcdSignal *out3 = trace.find(QStringLiteral("out3")))
        QCOMPARE(describe(out3->changes), QStringLiteral("1@0 0@200"));
    if (const VcdSignal *out33 = trace.find(QStringLiteral("out33")))
        QCOMPARE(describe(out33->changes), QStringLiteral("0@0 1@300"));
    // The CSV is compared byte for byte after the header.
    QCOMPARE(csvFile.data(), CsvWriter::header() + csv);
}

// 'x' is an unknown level. A report clears it only for its own group and only on selected wires,
// restate clears it for every group, and a second mark adds nothing. beginUnknown starts every
// wire at x, and a report of group 0 never clears out33, even when group 0 has no selected line.
void TestRecording::vcdUnknownSpans_data()
{
    QTest::addColumn<QString>("selection");
    QTest::addColumn<bool>("startUnknown");
    QTest::addColumn<QVector<Step>>("steps");
    QTest::addColumn<QString>("in0");
    QTest::addColumn<QString>("out3");
    QTest::addColumn<QString>("out33"); // group 1
    // Before each case: in0 and out3 high, out33 low; out3 falls at 100.
    QTest::newRow("until the group's next report")
        << "all" << false << QVector<Step>{unknownStep(200), reportStep(300, 0, 0x1, 0x0)} << "1@0 x@200 1@300"
        << "1@0 0@100 x@200 0@300"
        << "0@0 x@200";
    QTest::newRow("known again without a report")
        << "all" << false << QVector<Step>{unknownStep(200), restateStep(300, {0x0, 0x0}, {0x0, 0x2})}
        << "1@0 x@200 0@300"
        << "1@0 0@100 x@200 0@300"
        << "0@0 x@200 1@300";
    QTest::newRow("marked twice") << "all" << false
                                  << QVector<Step>{unknownStep(200), unknownStep(250), reportStep(300, 0, 0x0, 0x8)}
                                  << "1@0 x@200 0@300"
                                  << "1@0 0@100 x@200 1@300"
                                  << "0@0 x@200";
    // The unknown marked at 100 is written at 101, after out3's fall at 100.
    QTest::newRow("at the time of a change") << "all" << false << QVector<Step>{unknownStep(100)} << "1@0 x@101"
                                             << "1@0 0@100 x@101"
                                             << "0@0 x@101";
    QTest::newRow("then changes again")
        << "all" << false
        << QVector<Step>{unknownStep(200), reportStep(300, 0, 0x1, 0x8), reportStep(400, 0, 0x0, 0x8)}
        << "1@0 x@200 1@300 0@400"
        << "1@0 0@100 x@200 1@300"
        << "0@0 x@200";
    QTest::newRow("from the start") << "all" << true << QVector<Step>{reportStep(300, 0, 0x1, 0x0)} << "x@0 1@300"
                                    << "x@0 0@300"
                                    << "x@0";
    // out3 is not selected, so its wire is absent; the group-1 report at 300 gives out33 its 0
    // again, written because it follows x.
    QTest::newRow("selected lines only") << "in0,out33" << false
                                         << QVector<Step>{unknownStep(200), reportStep(300, 1, 0x0, 0x0)}
                                         << "1@0 x@200"
                                         << "?@-1"
                                         << "0@0 x@200 0@300";
    QTest::newRow("nothing selected in the group") << "out33" << false
                                                   << QVector<Step>{reportStep(150, 0, 0x0, 0x0), unknownStep(200),
                                                                    reportStep(300, 0, 0x1, 0x8)}
                                                   << "?@-1"
                                                   << "?@-1"
                                                   << "0@0 x@200";
}

void TestRecording::vcdUnknownSpans()
{
    QFETCH(QString, selection);
    QFETCH(bool, startUnknown);
    QFETCH(QVector<Step>, steps);
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    // Two groups with origin 1000: every step time gets 1000 added, so file times equal the step
    // times.
    VcdWriter writer(&file, QStringLiteral("card"), 2, lines(selection));
    quint32 frame = 0;
    // Unless starting unknown, in0 and out3 start high and a report at 100 drops out3, as every
    // row expects.
    if (startUnknown) {
        writer.beginUnknown(1000);
    } else {
        writer.begin(1000, {{0x1, 0x8}, {0x0, 0x0}});
        writer.add(report(1100, ++frame, 0x1, 0x0));
    }
    for (const Step &step : steps) {
        if (step.kind == 'r')
            writer.add(report(1000 + step.timeUs, ++frame, step.levels.inputs, step.levels.outputs, step.group));
        else if (step.kind == 'u')
            writer.markUnknown(1000 + step.timeUs);
        else
            writer.restate(1000 + step.timeUs, {step.levels, step.levels1});
    }
    // Ends at 2000, so endTime is 1000.
    QVERIFY(writer.finish(1000 + 1000));
    file.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
    QTEST(describe(changesOf(trace, QStringLiteral("in0"))), "in0");
    QTEST(describe(changesOf(trace, QStringLiteral("out3"))), "out3");
    QTEST(describe(changesOf(trace, QStringLiteral("out33"))), "out33");
    QCOMPARE(trace.endTime, qint64(1000));
}

void TestRecording::csvUnknownSpans()
{
    QBuffer file;
    file.open(QIODevice::ReadWrite);
    // in0,out3 keeps input bit 0 and output bit 3: 0x3 becomes 0x1 and 0xF becomes 0x8.
    CsvWriter writer(&file, lines(QStringLiteral("in0,out3")));
    writer.begin(1000, {{0x1, 0x8}});
    writer.add(report(1100, 1, 0x3, 0x0));
    // An unknown row carries only time and note.
    writer.markUnknown(1200, QStringLiteral("link lost"));
    writer.add(report(1300, 1, 0x3, 0xF));
    writer.markUnknown(1400, QStringLiteral("paused"));
    // restate writes a "known" row with the group's masked levels.
    writer.restate(1500, {{0x0, 0xF}});
    QVERIFY(writer.finish());
    QCOMPARE(file.data(), CsvWriter::header()
                              + "0,,0,0x00000001,0x00000008,start\n"
                                "100,1,0,0x00000001,0x00000000,\n"
                                "200,,,,,link lost\n"
                                "300,1,0,0x00000001,0x00000008,\n"
                                "400,,,,,paused\n"
                                "500,,0,0x00000000,0x00000008,known\n");
    file.seek(0);
    QVector<CardReport> rows;
    QVector<CsvNote> notes;
    QString error;
    QVERIFY2(readCsvRecording(&file, &rows, &error, &notes), qPrintable(error));
    QCOMPARE(rows.size(), 2);
    // reportsBefore counts report rows above each note: one before "link lost", two before
    // "paused" and "known".
    QCOMPARE(describeNotes(notes), QStringLiteral("start@0/0 link lost@200/1 paused@400/2 known@500/2"));
    QVERIFY(notes[3].hasLevels);
    QCOMPARE(notes[3].levels, (GroupLevels{0x0, 0x8}));
}

// Each UnknownSpan is begin, end and note text. A span ended by a report at its end needs no
// "known" note; one ending between reports gets out3's level written again there and a "known"
// note. A span beginning at a report starts one microsecond after it; exporting from inside a span
// starts at x with "paused" at 0, and from its end leaves it out, shifting times by from.
void TestRecording::exportUnknownSpans_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QVector<UnknownSpan>>("spans");
    QTest::addColumn<QString>("out3");
    QTest::addColumn<QString>("notes");
    const QString p = QStringLiteral("paused");
    // out3 rises at 100 and 400, falls at 200 and 500; exported to 600.
    QTest::newRow("none") << qint64(0) << QVector<UnknownSpan>{} << "0@0 1@100 0@200 1@400 0@500"
                          << "start@0/0";
    QTest::newRow("ended by a report") << qint64(0) << QVector<UnknownSpan>{{250, 400, p}}
                                       << "0@0 1@100 0@200 x@250 1@400 0@500"
                                       << "start@0/0 paused@250/2";
    QTest::newRow("ended without a report") << qint64(0) << QVector<UnknownSpan>{{250, 300, p}}
                                            << "0@0 1@100 0@200 x@250 0@300 1@400 0@500"
                                            << "start@0/0 paused@250/2 known@300/2";
    QTest::newRow("begun by a report") << qint64(0) << QVector<UnknownSpan>{{400, 450, p}}
                                       << "0@0 1@100 0@200 1@400 x@401 1@450 0@500"
                                       << "start@0/0 paused@400/3 known@450/3";
    QTest::newRow("open to the end") << qint64(0) << QVector<UnknownSpan>{{520, PauseOpen, p}}
                                     << "0@0 1@100 0@200 1@400 0@500 x@520"
                                     << "start@0/0 paused@520/4";
    QTest::newRow("two") << qint64(0) << QVector<UnknownSpan>{{250, 300, p}, {420, 500, p}}
                         << "0@0 1@100 0@200 x@250 0@300 1@400 x@420 0@500"
                         << "start@0/0 paused@250/2 known@300/2 paused@420/3";
    QTest::newRow("export begins inside") << qint64(260) << QVector<UnknownSpan>{{250, 300, p}}
                                          << "x@0 0@40 1@140 0@240"
                                          << "paused@0/0 known@40/0";
    QTest::newRow("export begins after") << qint64(300) << QVector<UnknownSpan>{{250, 300, p}}
                                         << "0@0 1@100 0@200"
                                         << "start@0/0";
}

void TestRecording::exportUnknownSpans()
{
    QFETCH(qint64, from);
    QFETCH(QVector<UnknownSpan>, spans);
    ReportBuffer buffer;
    buffer.start(0, {{0, 0}});
    quint32 frame = 0;
    // out3 rises at 100 and 400 and falls at 200 and 500.
    for (const auto &[t, outputs] : {std::pair<qint64, quint32>{100, 0x8}, {200, 0x0}, {400, 0x8}, {500, 0x0}})
        buffer.append(report(t, ++frame, 0, outputs));
    // The unknown spans reach both exports through options.
    ExportOptions options;
    options.unknown = spans;
    QBuffer vcd;
    vcd.open(QIODevice::ReadWrite);
    QVERIFY(exportVcd(&vcd, QStringLiteral("card"), buffer, from, 600, options));
    vcd.seek(0);
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&vcd, &trace, &error), qPrintable(error));
    QTEST(describe(changesOf(trace, QStringLiteral("out3"))), "out3");
    // The trace ends at 600 less from.
    QCOMPARE(trace.endTime, 600 - from);

    QBuffer csv;
    csv.open(QIODevice::ReadWrite);
    QVERIFY(exportCsv(&csv, buffer, from, 600, options));
    csv.seek(0);
    QVector<CardReport> rows;
    QVector<CsvNote> notes;
    QVERIFY2(readCsvRecording(&csv, &rows, &error, &notes), qPrintable(error));
    // Only the notes are checked in the CSV; the VCD check covers the levels.
    QTEST(describeNotes(notes), "notes");
}

// sigrok-cli takes a file of a few selected lines with an unknown span in it,
// and keeps the edges on both sides.
void TestRecording::sigrokReadsUnknownAndSelectedLines()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("gap.vcd"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Only in0 and out3 are selected, so sigrok sees two wires.
        VcdWriter writer(&file, QStringLiteral("127.0.0.1:8088"), 1, lines(QStringLiteral("in0,out3")));
        writer.begin(0, {{0x1, 0x0}});
        writer.add(report(1000, 1, 0x1, 0x8));
        writer.add(report(1020, 2, 0x0, 0x0));
        // The unknown span runs from 1100 until the report at 1500.
        writer.markUnknown(1100);
        writer.add(report(1500, 1, 0x1, 0x8));
        writer.add(report(1600, 2, 0x1, 0x0));
        QVERIFY(writer.finish(2000));
    }
    QString problem;
    int wires = 0;
    const QStringList edges = sigrokEdges(path, QStringLiteral("out3"), &problem, &wires);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(wires, 2);
    // It reads on past the span (libsigrok has no unknown level: it takes
    // 'x' for 0, so out3, low already, shows no edge there).
    QCOMPARE(edges.join(QLatin1Char(' ')), QStringLiteral("0@0 1@1000 0@1020 1@1500 0@1600"));
}

// Runs the test class under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
