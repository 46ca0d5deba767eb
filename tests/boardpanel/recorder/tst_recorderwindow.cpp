/*
 * Qt Test cases for the recorder window that hangs off a board panel page, driven through a fake
 * board library and a fake report clock. init builds a fresh page and recorder each time, with the
 * clock at 1 s and the fake card connected. Most tests then call fire to push card reports through
 * the page's callback on the library's thread, and call drain so the recorder takes in what was
 * queued. Only after that do they check the report buffer, the change log model, the timeline's
 * per-column levels, the status labels or an exported file read back. Shared state between the
 * helpers and the tests is the atomic fake time, the running frame counter and the page/recorder
 * pair, which cleanup tears down page first.
 */
#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/common/keldasettings.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/recorder/changelogmodel.h"
#include "boardpanel/recorder/recorderwindow.h"
#include "boardpanel/recorder/timelinecolumns.h"
#include "boardpanel/recorder/timelinewidget.h"
#include "boardpanel/recorder/timetext.h"
#include "shared/recording/recordingreader.h"
#include "shared/recording/vcdwriter.h"
#include "tests/boardpanel/fakelib/fakeboard.h"
#include "tests/support/scopeddialogs.h"

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

// QFETCH and the QTest data columns can only carry types registered with the meta-type system, so
// these three types used as test data are declared here.
Q_DECLARE_METATYPE(CardReport)
Q_DECLARE_METATYPE(TimelineColumns::Kind)
Q_DECLARE_METATYPE(RecorderWindow::Format)

namespace {

// The report clock the page stamps callbacks with, set by each test.
std::atomic<qint64> fakeNow{0};
// Handed to the page in initTestCase as its report clock. It is read on the thread that fire
// delivers callbacks on while tests write it on the main thread, so the value lives in an atomic.
qint64 fakeClock()
{
    return fakeNow.load();
}

using Kind = TimelineColumns::Kind;

const TraceLine out2{true, 2};
const TraceLine in0{false, 0};

// Builds a report directly, for tests that fill a ReportBuffer without going through the page; the
// frame defaults to 1 when gaps do not matter.
CardReport report(qint64 timeUs, quint32 inputs, quint32 outputs, quint32 frame = 1)
{
    CardReport r;
    r.timeUs = timeUs;
    r.frame = frame;
    r.inputs = inputs;
    r.outputs = outputs;
    return r;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    // The filter stays installed for the counter's lifetime; tests create it on the stack so it
    // goes with the test function.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    // Returning false lets every event, paints included, still reach the widget, so counting never
    // changes what is drawn.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Rows of both export formats, each with the flag off and on.
void addExportRows(const char *flag, const char *off, const char *on)
{
    // Each calling test fetches the format plus one bool column named by flag, giving four rows:
    // vcd off, vcd on, csv off, csv on.
    QTest::addColumn<RecorderWindow::Format>("format");
    QTest::addColumn<bool>(flag);
    for (const RecorderWindow::Format format : {RecorderWindow::Format::Vcd, RecorderWindow::Format::Csv}) {
        const char *name = format == RecorderWindow::Format::Vcd ? "vcd" : "csv";
        QTest::addRow("%s, %s", name, off) << format << false;
        QTest::addRow("%s, %s", name, on) << format << true;
    }
}

// Delivers the pending redraws.
void deliverPosted()
{
    // Widget updates are posted events; sending them and then processing the queue turns pending
    // update requests into paint events, so a following count of zero means no repaint was asked
    // for.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

// One recorder window and its page per test, rebuilt by init and removed by cleanup; private
// helpers push reports and read exports back.
class TestRecorderWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void columns_data();
    void columns();
    void rowsShowEdges();
    void renderedWaveform();
    void redrawsOnlyForDataInView();
    void markersMeasurePulse_data();
    void markersMeasurePulse();
    void zoomLimits();
    void durations_data();
    void durations();
    void rulerLabelsReadTheirTime_data();
    void rulerLabelsReadTheirTime();
    void readoutsPastAMinute_data();
    void readoutsPastAMinute();
    void frameGapsFlagged_data();
    void frameGapsFlagged();
    void logFollowsShownLines();
    void logRowMovesTheTimeline_data();
    void logRowMovesTheTimeline();
    void fitShowsTheWholeRecording_data();
    void fitShowsTheWholeRecording();
    void exportThroughTheButtons_data();
    void exportThroughTheButtons();
    void exportRoundTrip_data();
    void exportRoundTrip();
    void exportCarriesTheShownLines_data();
    void exportCarriesTheShownLines();
    void exportOfNoLinesRefused();
    void exportMarksUnknownSpans_data();
    void exportMarksUnknownSpans();
    void overflowKeepsNewest();
    void gapAtTheDropSurvivesRebuild();
    void stopResumeClear();
    void clearStartsAfresh();
    void pauseIsNeitherLossNorLevel_data();
    void pauseIsNeitherLossNorLevel();
    void linkLossShownAndRestartNotLost();
    void closingEndsRecording();
    void closingPageKeepsRecording();
    void chineseFromItsOwnCatalogue();

private:
    // What an export wrote, read back: the VCD's trace or the CSV's rows.
    struct ReadBack
    {
        // Filled only for VCD exports; rows and notes are filled only for CSV exports.
        VcdTrace trace;
        QVector<CardReport> rows;
        QVector<CsvNote> notes;
    };
    // Exports through the recorder into a temporary file and reads it.
    void exportAndRead(RecorderWindow::Format format, bool betweenMarkers, ReadBack &out);
    // A report fired through the page's callback on the library's thread at
    // the fake time.
    void fire(qint64 timeUs, quint32 inputs, quint32 outputs, quint32 frame);
    // A recorder of 100 reports, out2 shown, fed reports with these frame
    // numbers, out2 toggling from high.
    void recordOverflowing(const QList<quint32> &frames);
    // The page owns the card's callback; resetting it is how tests model the card's page closing
    // under a live recorder.
    std::unique_ptr<KELDAWidget> page;
    // A QPointer so tests can see the window delete itself after close, and so cleanup's delete is
    // a no-op once it has.
    QPointer<RecorderWindow> recorder;
    // Incremented after each use by tests that want consecutive frames, so no frame gap is
    // counted.
    quint32 nextFrame = 1;
};

void TestRecorderWindow::initTestCase()
{
    // Keeps settings and other standard paths in test locations so the suite never touches a
    // user's own files.
    QStandardPaths::setTestModeEnabled(true);
    // Set once for the whole run: every report the page stamps afterwards takes its time from
    // fakeNow.
    KELDAWidget::setReportClock(&fakeClock);
}

void TestRecorderWindow::init()
{
    // Clears whatever the previous test left in the fake library before the new page opens the
    // card.
    FakeBoard::reset();
    FakeBoard::setBoardInfo(0, 11, 7);
    // The page polls this result to decide whether the link is up; linkLossShownAndRestartNotLost
    // flips it to 0 and back.
    FakeBoard::setResult("iolb_board_isconnected", 1);
    // Starts each test from default settings, so shown lines or options saved by an earlier
    // recorder do not carry over.
    QFile::remove(KeldaSettings::filePath());
    // The recording starts at this time, 1 s, so log times such as 0.002000 are for a report fired
    // at 1002000 us.
    fakeNow = 1000000;
    nextFrame = 1;
    page = std::make_unique<KELDAWidget>(0, nullptr);
    // The second argument is the card's name as it shows in the window title, as
    // chineseFromItsOwnCatalogue checks.
    recorder = new RecorderWindow(page.get(), QStringLiteral("0-127.0.0.1:8088"));
    // A fixed size keeps the timeline's plot width stable, which the pixel and column arithmetic
    // in the tests depends on.
    recorder->resize(1000, 600);
    recorder->show();
    // Without an exposed window no paint events arrive and the redraw and render checks would see
    // nothing.
    QVERIFY(QTest::qWaitForWindowExposed(recorder));
}

void TestRecorderWindow::cleanup()
{
    // The page goes first, and the recorder must survive that; if a test already closed the
    // window, the QPointer is null and the delete below does nothing.
    page.reset();
    // The recorder outlives its page.
    delete recorder.data();
}

void TestRecorderWindow::fire(qint64 timeUs, quint32 inputs, quint32 outputs, quint32 frame)
{
    // Moving the clock first makes the page stamp this report with timeUs, and also advances the
    // recording's end to it.
    fakeNow = timeUs;
    FakeBoard::Report r;
    r.inputstatus = inputs;
    r.outputstatus = outputs;
    r.framenum = frame;
    // The report is queued for the recorder rather than stored at once; tests call drain (or stop
    // recording) to take it in.
    FakeBoard::fireCallbacksOnThread(0, {r});
}

void TestRecorderWindow::exportAndRead(RecorderWindow::Format format, bool betweenMarkers, ReadBack &out)
{
    // The temporary folder and its file go away when this helper returns, so everything is read
    // back before then.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export"));
    // A failed QVERIFY returns only from this helper, which is why each caller checks
    // QTest::currentTestFailed before using out.
    QVERIFY(recorder->exportTo(path, format, betweenMarkers));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString error;
    // VCD files are parsed into a trace of signals; CSV files into rows of reports plus the notes
    // on pauses and link events.
    if (format == RecorderWindow::Format::Vcd)
        QVERIFY2(readVcdRecording(&file, &out.trace, &error), qPrintable(error));
    else
        QVERIFY2(readCsvRecording(&file, &out.rows, &error, &out.notes), qPrintable(error));
}

void TestRecorderWindow::columns_data()
{
    QTest::addColumn<QVector<CardReport>>("reports");
    QTest::addColumn<int>("column");
    QTest::addColumn<Kind>("expected");

    // Columns of 10 us from time 0; recorded from 0 to 1000 us; out2 starts low.
    const QVector<CardReport> pulse{report(105, 0, 4), report(255, 0, 0)};
    // Column 9 covers 90 to 100 us, wholly before the rise at 105 us, so out2 is still at its
    // starting low level.
    QTest::newRow("low before the edge") << pulse << 9 << Kind::Low;
    // Column 10 covers 100 to 110 us and the rise at 105 us falls inside it, so the column holds
    // both levels.
    QTest::newRow("rising edge column") << pulse << 10 << Kind::Both;
    QTest::newRow("high inside") << pulse << 11 << Kind::High;
    // Column 24 covers 240 to 250 us, all before the fall at 255 us, so out2 is still high
    // throughout.
    QTest::newRow("high up to the fall") << pulse << 24 << Kind::High;
    QTest::newRow("falling edge column") << pulse << 25 << Kind::Both;
    QTest::newRow("low after") << pulse << 26 << Kind::Low;
    // A report exactly at 100 us starts column 10, so the whole column already has the new level.
    QTest::newRow("report on a column start") << QVector<CardReport>{report(100, 0, 4)} << 10 << Kind::High;
    // 110 us belongs to column 11, not 10, so column 10 still sees only the low level before it.
    QTest::newRow("report on the column end") << QVector<CardReport>{report(110, 0, 4)} << 10 << Kind::Low;
    QTest::newRow("column before it") << QVector<CardReport>{report(100, 0, 4)} << 9 << Kind::Low;
    QVector<CardReport> burst;
    for (int i = 0; i < 5000; ++i)
        burst.append(report(300 + i / 1000, 0, (i & 1) ? 0 : 4));
    // However many changes share a column, the result is Both.
    QTest::newRow("burst of 5000 in one column") << burst << 30 << Kind::Both;
    QTest::newRow("after the burst, its last level") << burst << 31 << Kind::Low;
    // This row's tag starts with "other", which the test method reads to check line {true, 3}
    // instead, an output line the burst never sets.
    QTest::newRow("other line untouched by burst") << burst << 30 << Kind::Low;
    // Column 100 covers 1000 to 1010 us, which starts at the recorded end of 1000 us, so nothing
    // is known there.
    QTest::newRow("beyond the recorded end") << pulse << 100 << Kind::None;
    // Column -1 covers -10 to 0 us, before recording began at 0.
    QTest::newRow("before the recorded start") << pulse << -1 << Kind::None;
}

void TestRecorderWindow::columns()
{
    QFETCH(QVector<CardReport>, reports);
    QFETCH(int, column);
    QFETCH(Kind, expected);
    // A buffer large enough that even the 5000-report burst drops nothing.
    ReportBuffer buffer(100000);
    // Starting at 0 with default group levels gives every line a low level from time 0, which the
    // Low cases rely on.
    buffer.start(0, {GroupLevels{}});
    for (const CardReport &r : reports)
        buffer.append(r);
    TimelineColumns columns;
    // Start one column early so that column -1 of the cases is column 0 here.
    columns.compute(buffer, -10, 10, 110, 0, 1000);
    // The line under test is picked by the data tag rather than by a data column, so only the
    // "other" row changes lines.
    const TraceLine line = QByteArray(QTest::currentDataTag()).startsWith("other") ? TraceLine{true, 3} : out2;
    // The +1 undoes the one-column-early start passed to compute, so column -1 of the data is
    // column 0 here.
    QCOMPARE(columns.kind(column + 1, line), expected);
}

void TestRecorderWindow::rowsShowEdges()
{
    recorder->setShownLines({in0, out2});
    recorder->timeline()->setFollow(false);
    fire(1001000, 0, 4, nextFrame++);
    fire(1003000, 1, 4, nextFrame++);
    fire(1005000, 1, 0, nextFrame++);
    fakeNow = 1010000;
    recorder->drain();
    QCOMPARE(recorder->buffer().size(), std::size_t(3));
    QCOMPARE(recorder->buffer().at(1).timeUs, qint64(1003000));

    TimelineWidget *timeline = recorder->timeline();
    const double start = 1000000;
    timeline->setView(start, 10000.0);
    const TimelineColumns &cols = timeline->columns();
    const int width = timeline->plotWidth();
    // Truncates a time to the plot column that holds it; at 10 ms over a 900 px plot, for
    // instance, 1001000 us lands in column 90.
    auto column = [&](qint64 t) { return int((t - start) * width / 10000.0); };
    // An edge on a column's first microsecond sets the whole column.
    auto edge = [&](qint64 t, Kind after) {
        // If the column's start time is exactly the edge, the whole column takes the new level;
        // any other column holding the edge shows Both.
        return timeline->timeAt(column(t)) == double(t) ? after : Kind::Both;
    };
    // Half a millisecond in, before out2's rise at 1.001 s, so the starting low level.
    QCOMPARE(cols.kind(column(1000500), out2), Kind::Low);
    QCOMPARE(cols.kind(column(1001000), out2), edge(1001000, Kind::High));
    QCOMPARE(cols.kind(column(1002000), out2), Kind::High);
    QCOMPARE(cols.kind(column(1005000), out2), edge(1005000, Kind::Low));
    QCOMPARE(cols.kind(column(1006000), out2), Kind::Low);
    QCOMPARE(cols.kind(column(1002000), in0), Kind::Low);
    QCOMPARE(cols.kind(column(1003000), in0), edge(1003000, Kind::High));
    QCOMPARE(cols.kind(column(1004000), in0), Kind::High);
    // The columns either side of in0's rise at 1.003 s hold only the level before and after it.
    QCOMPARE(cols.kind(column(1003000) - 1, in0), Kind::Low);
    QCOMPARE(cols.kind(column(1003000) + 1, in0), Kind::High);
}

void TestRecorderWindow::renderedWaveform()
{
    recorder->setShownLines({out2});
    recorder->timeline()->setFollow(false);
    // out2 rises at 1.002 s, in the middle of the 1.000 to 1.004 s view set below, so the left
    // half is low and the right half high.
    fire(1002000, 0, 4, nextFrame++);
    fakeNow = 1004000;
    recorder->drain();
    TimelineWidget *timeline = recorder->timeline();
    // Follow was turned off above, so this view stays put rather than jumping to the newest time.
    timeline->setView(1000000, 4000.0);
    QImage image(timeline->size(), QImage::Format_RGB32);
    timeline->render(&image);
    // The first row lies just under the ruler.
    const int top = TimelineWidget::RulerHeight;
    // The high trace is drawn 4 px below the row's top and the low trace 5 px above its bottom;
    // these are the rows sampled.
    const int yHigh = top + 4;
    const int yLow = top + TimelineWidget::RowHeight - 5;
    // Columns clear of the ruler's grid lines, which cross every row.
    const auto offTicks = [&](int x) {
        // Each tick draws a grid line at LabelWidth + tick.x; a sample within 1 px of one is moved
        // 3 px right so it reads the trace, not the grid.
        for (const TimelineWidget::Tick &tick : timeline->rulerTicks()) {
            if (std::abs(TimelineWidget::LabelWidth + tick.x - x) <= 1)
                x += 3;
        }
        return x;
    };
    // A quarter and three quarters across the plot, on either side of the rise in the middle.
    const int before = offTicks(TimelineWidget::LabelWidth + timeline->plotWidth() / 4);
    const int after = offTicks(TimelineWidget::LabelWidth + timeline->plotWidth() * 3 / 4);
    // Sampled at x = 2, inside the row's label area, where no trace is drawn.
    const QRgb background = image.pixel(2, top + TimelineWidget::RowHeight / 2);
    // Before the rise only the low trace is drawn, so the low row is coloured and the high row is
    // background.
    QVERIFY(image.pixel(before, yLow) != background);
    QCOMPARE(image.pixel(before, yHigh), background);
    QVERIFY(image.pixel(after, yHigh) != background);
    QCOMPARE(image.pixel(after, yLow), background);
}

void TestRecorderWindow::redrawsOnlyForDataInView()
{
    recorder->setShownLines({out2});
    TimelineWidget *timeline = recorder->timeline();
    timeline->setFollow(false);
    timeline->setView(1000000, 4000.0);
    // Counting starts once the view is fixed, so only redraws caused by the reports below are
    // seen.
    PaintCounter counter(timeline);
    fire(1002000, 0, 4, nextFrame++);
    recorder->drain();
    // Paints arrive through the event loop, so the test polls for up to 10 s instead of checking
    // once.
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 10000);
    // The recording's end moves from inside the view to beyond it.
    fire(1500000, 0, 0, nextFrame++);
    // The count is reset after the fire but before drain, so only paints caused by taking this
    // report in are counted.
    counter.paints = 0;
    recorder->drain();
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 10000);
    // Flushes any remaining update from this step so it is not counted against the next one.
    deliverPosted();

    // Wholly after the view: nothing in it changes.
    counter.paints = 0;
    // 1.6 s is far past the view's end of 1.004 s, so no column in view changes.
    fire(1600000, 0, 4, nextFrame++);
    recorder->drain();
    deliverPosted();
    // The timeline asked for no repaint at all for a change wholly outside the view.
    QCOMPARE(counter.paints, 0);
    // out2 stays high from 1.002 s until its fall at 1.5 s, so the last column in view is still
    // High.
    QCOMPARE(timeline->columns().kind(timeline->plotWidth() - 1, out2), Kind::High);

    // Following shows the newest time, so every report redraws.
    timeline->setFollow(true);
    // Turning follow on moves the view to the newest time, which itself repaints; that paint is
    // flushed before counting again.
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 10000);
    deliverPosted();
    counter.paints = 0;
    // out2 falls at 1.7 s; with the clock at 1.71 s the newest stretch, at the right edge, is low.
    fire(1700000, 0, 0, nextFrame++);
    fakeNow = 1710000;
    recorder->drain();
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 10000);
    // The right-most column now shows the level after the newest report, proving the view moved
    // with the recording.
    QCOMPARE(timeline->columns().kind(timeline->plotWidth() - 1, out2), Kind::Low);
}

void TestRecorderWindow::markersMeasurePulse_data()
{
    QTest::addColumn<qint64>("widthUs");
    QTest::addColumn<double>("viewSpanUs");
    // 1 us in a 20 us view spans many pixels, so clicking near each edge is enough.
    QTest::newRow("1 us pulse, 20 us view") << qint64(1) << 20.0;
    QTest::newRow("250 us pulse, 1 ms view") << qint64(250) << 1000.0;
    QTest::newRow("1.5 s pulse, 3 s view") << qint64(1500000) << 3e6;
    // 7 us in a 1 s view is far under a pixel, so both edges share pixels and clicks alone cannot
    // tell them apart.
    QTest::newRow("7 us pulse, 1 s view (edges share pixels)") << qint64(7) << 1e6;
}

void TestRecorderWindow::markersMeasurePulse()
{
    QFETCH(qint64, widthUs);
    QFETCH(double, viewSpanUs);
    recorder->setShownLines({out2});
    TimelineWidget *timeline = recorder->timeline();
    timeline->setFollow(false);
    // The pulse rises at 2 s so it lies well after the recording's start at 1 s.
    const qint64 rise = 2000000;
    fire(rise, 0, 4, nextFrame++);
    fire(rise + widthUs, 0, 0, nextFrame++);
    // Extends the recording a full view span past the fall, so the view set below holds only
    // recorded time.
    fakeNow = rise + widthUs + qint64(viewSpanUs);
    recorder->drain();
    // The rise sits a quarter of the way into the view, leaving room for the fall inside the same
    // view.
    timeline->setView(double(rise) - viewSpanUs / 4, viewSpanUs);

    // Clicks a little off each edge on the row: the markers snap to the edges.
    const int y = TimelineWidget::RulerHeight + TimelineWidget::RowHeight / 2;
    // Two pixels before the rise and two after the fall: the snapping, not the exact click
    // position, must find the edges.
    const int xRise = TimelineWidget::LabelWidth + int(timeline->xAt(double(rise))) - 2;
    const int xFall = TimelineWidget::LabelWidth + int(timeline->xAt(double(rise + widthUs))) + 2;
    // The left button sets marker A (index 0) and the right button marker B (index 1).
    QTest::mouseClick(timeline, Qt::LeftButton, Qt::NoModifier, QPoint(xRise, y));
    QTest::mouseClick(timeline, Qt::RightButton, Qt::NoModifier, QPoint(xFall, y));
    // The threshold is one thousandth of the view; for 7 us in a 1 s view that is 7 < 1000, so the
    // markers are placed by time instead.
    if (widthUs < viewSpanUs / 1000) {
        // Both edges within a few pixels: the nearest one wins, so place by time.
        timeline->setMarker(0, timeline->snapToEdge(out2, rise - 1, 2));
        timeline->setMarker(1, timeline->snapToEdge(out2, rise + widthUs + 1, 2));
    }
    QCOMPARE(timeline->marker(0), rise);
    QCOMPARE(timeline->marker(1), rise + widthUs);
    // B - A equals the pulse width in microseconds.
    QCOMPARE(timeline->markerDelta(), widthUs);
    auto *measure = recorder->findChild<QLabel *>(QStringLiteral("labelMeasure"));
    // The readout label gives the same width formatted by secondsText.
    QVERIFY2(measure->text().contains(QStringLiteral("B - A: %1 s").arg(secondsText(double(widthUs)))),
             qPrintable(measure->text()));
}

void TestRecorderWindow::zoomLimits()
{
    TimelineWidget *timeline = recorder->timeline();
    // 200 halvings shrink any span far past the limit, so the span must end clamped at MinSpanUs,
    // within 0.1%.
    for (int i = 0; i < 200; ++i)
        timeline->zoom(0.5, 10);
    QVERIFY(timeline->viewSpan() >= TimelineWidget::MinSpanUs * 0.999);
    QVERIFY(timeline->viewSpan() <= TimelineWidget::MinSpanUs * 1.001);
    // Likewise 200 doublings must stop at MaxSpanUs.
    for (int i = 0; i < 200; ++i)
        timeline->zoom(2.0, 10);
    QVERIFY(timeline->viewSpan() <= TimelineWidget::MaxSpanUs * 1.001);
    QVERIFY(timeline->viewSpan() >= TimelineWidget::MaxSpanUs * 0.999);
    // Following keeps the newest time at the right edge through zooms.
    QVERIFY(timeline->follow());
    // Follow is on after init; even a zoom about another pixel must keep the view ending at the
    // recorded end.
    timeline->zoom(0.25, 0);
    // The view's end, truncated to whole microseconds, equals recordedTo.
    QCOMPARE(qint64(timeline->viewStart() + timeline->viewSpan()), timeline->recordedTo());
}

void TestRecorderWindow::durations_data()
{
    QTest::addColumn<double>("us");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole microseconds") << 7.0 << 6 << QStringLiteral("0.000007");
    // A quarter microsecond rounds away at six decimals.
    QTest::newRow("fraction of a microsecond") << 0.25 << 6 << QStringLiteral("0.000000");
    QTest::newRow("milliseconds") << 1250.0 << 6 << QStringLiteral("0.001250");
    QTest::newRow("seconds to the microsecond") << 1500001.0 << 6 << QStringLiteral("1.500001");
    QTest::newRow("negative") << -250.0 << 6 << QStringLiteral("-0.000250");
    // Rounding to zero gives no minus sign.
    QTest::newRow("negative, rounds to zero") << -0.4 << 6 << QStringLiteral("0.000000");
    // Past a minute the text stays plain seconds, with no minutes or hours split out.
    QTest::newRow("minutes") << 61e6 << 6 << QStringLiteral("61.000000");
    QTest::newRow("minutes and a microsecond") << 121000001.0 << 6 << QStringLiteral("121.000001");
    QTest::newRow("hours") << 7500.5e6 << 6 << QStringLiteral("7500.500000");
    QTest::newRow("a ruler's tenths") << 121.2e6 << 1 << QStringLiteral("121.2");
    QTest::newRow("a ruler's whole seconds") << 3725e6 << 0 << QStringLiteral("3725");
    // 1.26 s at one decimal rounds up to 1.3.
    QTest::newRow("rounded to the decimals") << 1.26e6 << 1 << QStringLiteral("1.3");
}

void TestRecorderWindow::durations()
{
    QFETCH(double, us);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    // secondsText takes microseconds and returns seconds with the given number of decimals.
    QCOMPARE(secondsText(us, decimals), text);
}

void TestRecorderWindow::rulerLabelsReadTheirTime_data()
{
    QTest::addColumn<double>("fromS"); // since the recording's start
    QTest::addColumn<double>("spanUs");
    // fromS is seconds after the buffer's origin, where the view starts; spanUs is the view's
    // width.
    QTest::newRow("first second, 10 ms in view") << 0.5 << 1e4;
    QTest::newRow("two minutes in, 2 s in view") << 120.3 << 2e6;
    QTest::newRow("two minutes in, 50 us in view") << 121.0 << 50.0;
    QTest::newRow("past an hour, 20 s in view") << 3725.0 << 2e7;
    // 0.4 ms past 3725 s in a 1 ms view needs labels to the tenth of a millisecond or finer.
    QTest::newRow("past an hour, 1 ms in view") << 3725.0004 << 1e3;
    QTest::newRow("a whole day in view") << 0.0 << TimelineWidget::MaxSpanUs;
    // 10 us past a day in a 20 us view needs six decimals on a five-digit seconds value.
    QTest::newRow("a day in, 20 us in view") << 86400.00001 << 20.0;
}

void TestRecorderWindow::rulerLabelsReadTheirTime()
{
    QFETCH(double, fromS);
    QFETCH(double, spanUs);
    TimelineWidget *timeline = recorder->timeline();
    timeline->setFollow(false);
    // The view is set relative to the buffer's origin, so the tick times checked below count from
    // it as well.
    timeline->setView(double(recorder->buffer().originUs()) + fromS * 1e6, spanUs);
    const QVector<TimelineWidget::Tick> ticks = timeline->rulerTicks();
    // Fewer than three ticks would leave the spacing and distinctness checks nearly empty.
    QVERIFY(ticks.size() >= 3);
    QSet<QString> texts;
    for (const TimelineWidget::Tick &tick : ticks) {
        // Seconds, as the change log gives them, to the tick itself.
        QVERIFY2(tick.text.endsWith(QLatin1String(" s")), qPrintable(tick.text));
        bool ok = false;
        // chopped(2) drops the " s"; the rest must parse as a number.
        const double seconds = tick.text.chopped(2).toDouble(&ok);
        QVERIFY2(ok, qPrintable(tick.text));
        // Each label, read back in microseconds, is within half a microsecond of its tick's time,
        // so it is precise enough to name that tick.
        QVERIFY2(std::abs(seconds * 1e6 - tick.timeUs) < 0.5, qPrintable(tick.text));
        texts.insert(tick.text);
    }
    // No two ticks share a label, which would happen if the decimals shown were too few for the
    // tick spacing.
    QCOMPARE(texts.size(), ticks.size());
    // Each label fits before the next tick.
    for (int i = 0; i + 1 < ticks.size(); ++i) {
        const int width = timeline->fontMetrics().horizontalAdvance(ticks[i].text);
        // Each label's width plus a 6 px gap must fit before the next tick's position.
        QVERIFY2(ticks[i + 1].x - ticks[i].x > width + 6, qPrintable(ticks[i].text));
    }
}

void TestRecorderWindow::readoutsPastAMinute_data()
{
    QTest::addColumn<qint64>("aUs"); // since the recording's start
    QTest::addColumn<qint64>("bUs");
    QTest::addColumn<QString>("text");
    // 1.25 s apart gives 1 / 1.25 = 0.8 Hz.
    QTest::newRow("two minutes") << qint64(120000000) << qint64(121250000)
                                 << "A: 120.000000 s    B: 121.250000 s    B - A: 1.250000 s (0.8 Hz)";
    QTest::newRow("past an hour, 250 us apart")
        << qint64(3725500000) << qint64(3725500250)
        << "A: 3725.500000 s    B: 3725.500250 s    B - A: 0.000250 s (4000 Hz)";
    // B 1 us before A gives a negative delta, while the frequency, 1e+06 Hz, is from its size.
    QTest::newRow("B before A") << qint64(61000001) << qint64(61000000)
                                << "A: 61.000001 s    B: 61.000000 s    B - A: -0.000001 s (1e+06 Hz)";
}

void TestRecorderWindow::readoutsPastAMinute()
{
    QFETCH(qint64, aUs);
    QFETCH(qint64, bUs);
    QFETCH(QString, text);
    // Marker and cursor times are absolute; the readout prints them less this origin.
    const qint64 origin = recorder->buffer().originUs();
    TimelineWidget *timeline = recorder->timeline();
    timeline->setFollow(false);
    // A 2 ms view around A, so the cursor moved below lands near A.
    timeline->setView(double(origin + aUs) - 500, 2000.0);
    timeline->setMarker(0, origin + aUs);
    timeline->setMarker(1, origin + bUs);
    auto *measure = recorder->findChild<QLabel *>(QStringLiteral("labelMeasure"));
    // The readout's end holds A, B, the difference and the frequency, separated by four spaces.
    QVERIFY2(measure->text().endsWith(text), qPrintable(measure->text()));
    // The cursor reads the same way, to the microsecond.
    QMouseEvent move(QEvent::MouseMove, QPoint(TimelineWidget::LabelWidth + timeline->plotWidth() / 3, 40), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // A move a third of the way across the plot, on the row area at y = 40, puts the cursor there
    // and adds a Cursor section at the label's start.
    QCoreApplication::sendEvent(timeline, &move);
    QVERIFY(timeline->hasCursor());
    // The readout's sections are split by four spaces, so section 0 is the cursor part alone.
    const QString cursor = measure->text().section(QStringLiteral("    "), 0, 0);
    QVERIFY2(cursor.startsWith(QLatin1String("Cursor: ")) && cursor.endsWith(QLatin1String(" s")), qPrintable(cursor));
    // mid(8) drops "Cursor: " and chopped(2) drops " s"; rounded to whole microseconds it must
    // equal the cursor's time since the origin.
    QCOMPARE(qint64(std::llround(cursor.mid(8).chopped(2).toDouble() * 1e6)), timeline->cursorTime() - origin);
}

void TestRecorderWindow::frameGapsFlagged_data()
{
    QTest::addColumn<QList<int>>("frames");
    QTest::addColumn<int>("gapRows");
    QTest::addColumn<int>("lost");
    // Each data row gives the reported frame numbers, the gap rows expected in the log and the
    // total count of reports lost.
    QTest::newRow("consecutive") << QList<int>{1, 2, 3, 4} << 0 << 0;
    QTest::newRow("two missing") << QList<int>{1, 2, 5, 6} << 1 << 2;
    // Frame numbers run 1 to 255 and then start again at 1, so 255 followed by 1 is consecutive.
    QTest::newRow("wrap 255 to 1") << QList<int>{254, 255, 1, 2} << 0 << 0;
    // After 255 the next frames would be 1 and 2; arriving at 3 means those two are lost.
    QTest::newRow("gap over the wrap") << QList<int>{254, 255, 3} << 1 << 2;
    // A repeated frame adds no loss, though both reports still get log rows.
    QTest::newRow("repeat is uncounted") << QList<int>{7, 7, 8} << 0 << 0;
    // 1 to 3 misses frame 2, and 4 to 10 misses 5 to 9: 1 + 5 = 6 lost in two gaps.
    QTest::newRow("two gaps") << QList<int>{1, 3, 4, 10} << 2 << 6;
}

void TestRecorderWindow::frameGapsFlagged()
{
    QFETCH(QList<int>, frames);
    QFETCH(int, gapRows);
    QFETCH(int, lost);
    recorder->setShownLines({out2});
    qint64 t = 1001000;
    quint32 outputs = 0;
    for (int frame : frames) {
        // Toggling out2 on every report gives each report a change row, so the log's row count is
        // reports plus gap rows.
        outputs ^= 4;
        fire(t, 0, outputs, quint32(frame));
        t += 1000;
    }
    recorder->drain();
    ChangeLogModel *log = recorder->log();
    int gaps = 0;
    // Gap rows are told apart by isGap; each must say "lost" in its line column and carry a
    // background colour.
    for (int row = 0; row < log->rowCount(); ++row) {
        if (log->isGap(row)) {
            ++gaps;
            QVERIFY(log->data(log->index(row, ChangeLogModel::LineColumn)).toString().contains(QStringLiteral("lost")));
            QVERIFY(log->data(log->index(row, 0), Qt::BackgroundRole).isValid());
        }
    }
    QCOMPARE(gaps, gapRows);
    // For "two gaps": 4 report rows + 2 gap rows = 6.
    QCOMPARE(log->rowCount(), frames.size() + gapRows);
    QCOMPARE(log->lostReports(), quint64(lost));
}

void TestRecorderWindow::logFollowsShownLines()
{
    recorder->setShownLines({out2});
    // With only out2 shown, this report changes nothing shown and gets no log row.
    fire(1001000, 1, 0, nextFrame++); // in0 only
    fire(1002000, 1, 4, nextFrame++); // out2
    fire(1003000, 0, 0, nextFrame++); // both
    recorder->drain();
    ChangeLogModel *log = recorder->log();
    // Only the second and third reports changed out2.
    QCOMPARE(log->rowCount(), 2);
    // Log times count from the recording's start at 1 s, so 1002000 us reads 0.002000.
    QCOMPARE(log->data(log->index(0, ChangeLogModel::TimeColumn)).toString(), QStringLiteral("0.002000"));
    QCOMPARE(log->data(log->index(0, ChangeLogModel::FrameColumn)).toInt(), 2);
    QCOMPARE(log->data(log->index(0, ChangeLogModel::LineColumn)).toString(), QStringLiteral("out2"));
    QCOMPARE(log->data(log->index(0, ChangeLogModel::LevelColumn)).toInt(), 1);
    QCOMPARE(log->data(log->index(1, ChangeLogModel::LevelColumn)).toInt(), 0);

    // Changing the shown lines rebuilds the log from the buffer, so the earlier in0 changes now
    // appear.
    recorder->setShownLines({in0, out2});
    // Four rows: in0 at 1.001 s, out2 at 1.002 s, then in0 and out2 both at 1.003 s, with in0
    // listed before out2.
    QCOMPARE(log->rowCount(), 4);
    QCOMPARE(log->data(log->index(0, ChangeLogModel::LineColumn)).toString(), QStringLiteral("in0"));
    QCOMPARE(log->data(log->index(3, ChangeLogModel::LineColumn)).toString(), QStringLiteral("out2"));

    // Picks the lines that changed in the recording, in0 and out2, in that order.
    recorder->showActiveLines();
    QCOMPARE(recorder->shownLines(), (QVector<TraceLine>{in0, out2}));
}

void TestRecorderWindow::logRowMovesTheTimeline_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<qint64>("timeUs");
    // out2 rises at 1.5 s, frames 2 and 3 never arrive, falls at 70 s.
    QTest::newRow("a change") << 0 << qint64(1500000);
    QTest::newRow("a gap") << 1 << qint64(70000000);
    QTest::newRow("the change after it") << 2 << qint64(70000000);
}

void TestRecorderWindow::logRowMovesTheTimeline()
{
    QFETCH(int, row);
    QFETCH(qint64, timeUs);
    recorder->setShownLines({out2});
    // The frames jump from 1 to 4, which makes the single gap row.
    fire(1500000, 0, 4, 1);
    fire(70000000, 0, 0, 4);
    fakeNow = 80000000;
    recorder->drain();
    TimelineWidget *timeline = recorder->timeline();
    // Zooming in with follow still on gives a narrow view away from the rows' times, so the move
    // below is visible.
    timeline->zoom(0.01, 0);
    const double span = timeline->viewSpan();
    QVERIFY(timeline->follow());

    auto *view = recorder->findChild<QTableView *>(QStringLiteral("tableViewLog"));
    QCOMPARE(view->model()->rowCount(), 3);
    const QRect cell = view->visualRect(view->model()->index(row, ChangeLogModel::LineColumn));
    // The click is on the row's line cell; any cell of a row moves the timeline the same way.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    // The row's time in the middle of the view, zoom kept, the cursor on it.
    QVERIFY(!timeline->follow());
    // The zoom level is kept exactly; only the start moves.
    QCOMPARE(timeline->viewSpan(), span);
    // The row's time sits at the view's centre, within a microsecond.
    QVERIFY(std::abs(timeline->viewStart() + span / 2 - double(timeUs)) < 1);
    QCOMPARE(timeline->cursorTime(), timeUs);
    // The readout shows the cursor relative to the start at 1 s, so 1.5 s reads
    // secondsText(500000).
    const QString cursor = QStringLiteral("Cursor: %1 s").arg(secondsText(double(timeUs - 1000000)));
    QVERIFY2(recorder->findChild<QLabel *>(QStringLiteral("labelMeasure"))->text().startsWith(cursor),
             qPrintable(recorder->findChild<QLabel *>(QStringLiteral("labelMeasure"))->text()));
}

void TestRecorderWindow::fitShowsTheWholeRecording_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<qint64>("endUs");
    QTest::addColumn<double>("fromUs");
    QTest::addColumn<double>("spanUs");
    // Recorded from 1 s.
    QTest::newRow("recording, a minute") << false << qint64(61000000) << 1e6 << 60e6;
    QTest::newRow("stopped, ten seconds") << true << qint64(11000000) << 1e6 << 10e6;
    // Only 4 us long: the view is widened to MinSpanUs, still starting at 1 s.
    QTest::newRow("shorter than the closest zoom") << false << qint64(1000004) << 1e6 << TimelineWidget::MinSpanUs;
    // 30 hours is wider than MaxSpanUs, so the view shows the last MaxSpanUs ending at the
    // recorded end.
    QTest::newRow("longer than the widest zoom: the newest day")
        << false << qint64(1000000 + 30 * 3600e6) << 1e6 + 30 * 3600e6 - TimelineWidget::MaxSpanUs
        << TimelineWidget::MaxSpanUs;
}

void TestRecorderWindow::fitShowsTheWholeRecording()
{
    QFETCH(bool, stop);
    QFETCH(qint64, endUs);
    QFETCH(double, fromUs);
    QFETCH(double, spanUs);
    // One report so the recording holds data; its exact time does not change the fitted span.
    fire(1000002, 0, 4, 1);
    fakeNow = endUs;
    // Stopping at endUs fixes the recording's end there rather than letting it follow the clock.
    if (stop)
        recorder->setRecording(false);
    recorder->drain();
    auto *fit = recorder->findChild<QPushButton *>(QStringLiteral("pushButtonFit"));
    QVERIFY(fit);
    QCOMPARE(fit->text(), QStringLiteral("Fit"));
    // Fit turns follow off, and the Follow box shows that.
    fit->click();
    TimelineWidget *timeline = recorder->timeline();
    QVERIFY(!timeline->follow());
    QVERIFY(!recorder->findChild<QCheckBox *>(QStringLiteral("checkBoxFollow"))->isChecked());
    // The failure message prints the actual view start with full precision.
    QVERIFY2(std::abs(timeline->viewStart() - fromUs) < 1, qPrintable(QString::number(timeline->viewStart(), 'f')));
    QVERIFY2(std::abs(timeline->viewSpan() - spanUs) < 1, qPrintable(QString::number(timeline->viewSpan(), 'f')));
    // The view stays where it is while the recording goes on.
    fakeNow = endUs + 5000000;
    // Draining with the clock 5 s later grows the recording but leaves the fitted view where it
    // was.
    recorder->drain();
    QVERIFY(std::abs(timeline->viewStart() - fromUs) < 1);
}

void TestRecorderWindow::exportThroughTheButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("answer");  // relative to a temporary folder; empty: cancelled
    QTest::addColumn<QString>("written"); // the file expected, or empty
    QTest::addColumn<QString>("box");     // the box expected, or empty
    // A bare name gets the format's suffix added.
    QTest::newRow("vcd, suffix added") << "Export VCD..."
                                       << "run"
                                       << "run.vcd"
                                       << "";
    // An upper-case .CSV is taken as the suffix already there, so nothing is added.
    QTest::newRow("csv, suffix kept") << "Export CSV..."
                                      << "run.CSV"
                                      << "run.CSV"
                                      << "";
    // An empty answer means the file dialog was cancelled: no file and no message box.
    QTest::newRow("cancelled") << "Export VCD..."
                               << ""
                               << ""
                               << "";
    // The folder does not exist, so writing fails and a critical box names the full path.
    QTest::newRow("folder missing") << "Export CSV..."
                                    << "missing/run.csv"
                                    << ""
                                    << "Cannot write %1.";
}

void TestRecorderWindow::exportThroughTheButtons()
{
    QFETCH(QString, button);
    QFETCH(QString, answer);
    QFETCH(QString, written);
    QFETCH(QString, box);
    // One report, so the CSV export below has exactly one row.
    fire(1000100, 0, 4, nextFrame++);
    fakeNow = 1000200;
    QTemporaryDir dir;
    // Stands in for the file dialog and message boxes while in scope, recording each request and
    // answering from what is set on it.
    ScopedDialogs dialogs;
    // No answer set means the dialog returns nothing, as a cancel does.
    if (!answer.isEmpty())
        dialogs.answerFileName(dir.filePath(answer));
    QPushButton *push = nullptr;
    // Buttons are found by their visible text, as a user would pick them.
    for (QPushButton *candidate : recorder->findChildren<QPushButton *>()) {
        if (candidate->text() == button)
            push = candidate;
    }
    QVERIFY(push);
    push->click();
    // Exactly one file dialog is opened, titled for its format without the dots.
    QCOMPARE(dialogs.fileRequests().size(), 1);
    QCOMPARE(dialogs.fileRequests().first(), button.startsWith(QLatin1String("Export VCD")) ? QStringLiteral("Export VCD")
                                                                                            : QStringLiteral("Export CSV"));
    QStringList files = QDir(dir.path()).entryList(QDir::Files);
    // The folder holds just the expected file, or nothing when cancelled or failed.
    QCOMPARE(files, written.isEmpty() ? QStringList() : QStringList{written});
    if (box.isEmpty()) {
        QVERIFY(dialogs.boxes().isEmpty());
    } else {
        QCOMPARE(dialogs.boxes().size(), 1);
        QCOMPARE(dialogs.boxes().first().kind, Dialogs::Kind::Critical);
        QCOMPARE(dialogs.boxes().first().title, QStringLiteral("Export failed"));
        // The box text has %1 replaced by the path that was asked for.
        QCOMPARE(dialogs.boxes().first().text, box.arg(dir.filePath(answer)));
    }
    if (!written.isEmpty()) {
        QFile file(dir.filePath(written));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString error;
        if (written.endsWith(QLatin1String(".vcd"))) {
            VcdTrace trace;
            QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
            QVERIFY(trace.find(QStringLiteral("out2")));
            // The VCD's scope name comes from the recorder's export name run through the writer's
            // scope naming.
            QCOMPARE(trace.find(QStringLiteral("out2"))->scope, VcdWriter::scopeName(recorder->exportName()));
        } else {
            QVector<CardReport> rows;
            QVERIFY2(readCsvRecording(&file, &rows, &error), qPrintable(error));
            QCOMPARE(rows.size(), 1);
        }
    }
}

void TestRecorderWindow::exportRoundTrip_data()
{
    // Four rows: VCD and CSV, each exporting everything and only between the markers.
    addExportRows("betweenMarkers", "everything", "between markers");
}

void TestRecorderWindow::exportRoundTrip()
{
    QFETCH(RecorderWindow::Format, format);
    QFETCH(bool, betweenMarkers);
    // Recording starts at 1 s with everything low: out2 pulses three times.
    const qint64 start = 1000000;
    // Pulses rise at 1, 2 and 3 ms after the start and each falls 250 us later.
    for (int i = 0; i < 3; ++i) {
        fire(start + 1000 + i * 1000, 0, 4, nextFrame++);
        fire(start + 1250 + i * 1000, 0, 0, nextFrame++);
    }
    // The recording ends 5 ms after its start.
    fakeNow = start + 5000;
    recorder->drain();
    // A at 1.5 ms and B at 2.1 ms: only the second pulse's rise at 2 ms falls between them.
    recorder->timeline()->setMarker(0, start + 1500); // between pulses 1 and 2
    recorder->timeline()->setMarker(1, start + 2100); // inside pulse 2

    ReadBack file;
    exportAndRead(format, betweenMarkers, file);
    // exportAndRead can only fail its own checks; this stops the test from reading an empty
    // result.
    if (QTest::currentTestFailed())
        return;
    // Exported times count from the recording's start, or from marker A when only the marked span
    // is written.
    const qint64 origin = betweenMarkers ? start + 1500 : start;
    if (format == RecorderWindow::Format::Vcd) {
        const VcdTrace &trace = file.trace;
        const VcdSignal *signal = trace.find(QStringLiteral("out2"));
        QVERIFY(signal);
        // Every VCD trace opens with out2's level at time 0, which is low both at the start and at
        // marker A.
        QVector<VcdChange> expected{{0, '0'}};
        if (betweenMarkers) {
            // The rise at 2 ms is 2000 - 1500 = 500 us after A; no fall lies before B.
            expected << VcdChange{2000 - 1500, '1'};
            // The end is B - A = 2100 - 1500 = 600 us.
            QCOMPARE(trace.endTime, qint64(600));
        } else {
            // Times relative to 1 s: rises at 1000, 2000 and 3000, falls at 1250, 2250 and 3250.
            for (int i = 0; i < 3; ++i)
                expected << VcdChange{1000 + i * 1000, '1'} << VcdChange{1250 + i * 1000, '0'};
            QCOMPARE(trace.endTime, qint64(5000));
        }
        QCOMPARE(signal->changes.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(signal->changes[i].time, expected[i].time);
            QCOMPARE(signal->changes[i].value, expected[i].value);
        }
    } else {
        const QVector<CardReport> &rows = file.rows;
        // Three pulses make six reports in all; between the markers there is only the rise at 2
        // ms.
        QCOMPARE(rows.size(), betweenMarkers ? 1 : 6);
        for (const CardReport &r : rows) {
            // Each exported row, shifted back by the origin, must match a report in the buffer in
            // time, outputs and frame.
            const std::size_t i = recorder->buffer().lowerBound(r.timeUs + origin);
            QVERIFY(i < recorder->buffer().size());
            QCOMPARE(recorder->buffer().at(i).timeUs, r.timeUs + origin);
            QCOMPARE(recorder->buffer().at(i).outputs, r.outputs);
            QCOMPARE(recorder->buffer().at(i).frame, r.frame);
        }
    }
}

void TestRecorderWindow::exportCarriesTheShownLines_data()
{
    // Four rows: VCD and CSV, each exporting the shown lines and all lines.
    addExportRows("allLines", "the lines shown", "all lines");
}

void TestRecorderWindow::exportCarriesTheShownLines()
{
    QFETCH(RecorderWindow::Format, format);
    QFETCH(bool, allLines);
    recorder->setShownLines({in0, out2});
    // in0, in1, out2 and out3 all change.
    fire(1001000, 3, 12, nextFrame++);
    // All four lines fall again, so each has two changes.
    fire(1002000, 0, 0, nextFrame++);
    fakeNow = 1003000;
    recorder->drain();
    auto *all = recorder->findChild<QCheckBox *>(QStringLiteral("checkBoxAllLines"));
    QVERIFY(all);
    // All lines is off by default, so exports carry just the shown lines unless a row ticks it.
    QVERIFY(!all->isChecked());
    // The option is taken from the box when exporting, so ticking it here is enough.
    all->setChecked(allLines);

    ReadBack file;
    exportAndRead(format, false, file);
    if (QTest::currentTestFailed())
        return;
    // Used only by the VCD branch.
    const VcdTrace &trace = file.trace;
    if (format == RecorderWindow::Format::Vcd) {
        QStringList names;
        for (const VcdSignal &signal : trace.signalList)
            names << signal.name;
        if (allLines) {
            // All lines gives 64 signals, including in1 and out3, which are not shown.
            QCOMPARE(names.size(), 64);
            QVERIFY(names.contains(QStringLiteral("in1")) && names.contains(QStringLiteral("out3")));
        } else {
            // Otherwise just the shown lines, in their shown order.
            QCOMPARE(names, (QStringList{"in0", "out2"}));
        }
        // out2's low start at 0, its rise at 1 ms and its fall at 2 ms.
        QCOMPARE(trace.find(QStringLiteral("out2"))->changes.size(), 3);
    } else {
        const QVector<CardReport> &rows = file.rows;
        QCOMPARE(rows.size(), 2);
        // Without all lines, the word bits of lines not shown are cleared: inputs 3 become 1 and
        // outputs 12 become 4.
        QCOMPARE(rows[0].inputs, allLines ? 3u : 1u);
        QCOMPARE(rows[0].outputs, allLines ? 12u : 4u);
    }
}

void TestRecorderWindow::exportOfNoLinesRefused()
{
    // An empty selection: nothing is shown, so an export of shown lines would carry nothing.
    recorder->setShownLines({});
    fire(1001000, 1, 4, nextFrame++);
    QTemporaryDir dir;
    ScopedDialogs dialogs;
    // The button is found by object name here rather than by text.
    recorder->findChild<QPushButton *>(QStringLiteral("pushButtonExportVcd"))->click();
    // Refused before any file dialog opens.
    QCOMPARE(dialogs.fileRequests().size(), 0);
    QCOMPARE(dialogs.boxes().size(), 1);
    QCOMPARE(dialogs.boxes().first().text, QStringLiteral("No lines are shown: pick some, or tick All lines."));
    // And nothing is written.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    // With All lines ticked, every line goes.
    dialogs.answerFileName(dir.filePath(QStringLiteral("all.vcd")));
    // All lines lets the same click through to the file dialog, which writes all.vcd.
    recorder->findChild<QCheckBox *>(QStringLiteral("checkBoxAllLines"))->setChecked(true);
    recorder->findChild<QPushButton *>(QStringLiteral("pushButtonExportVcd"))->click();
    QCOMPARE(dialogs.fileRequests().size(), 1);
    // Only the one file, named as answered.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"all.vcd"});
}

void TestRecorderWindow::exportMarksUnknownSpans_data()
{
    QTest::addColumn<RecorderWindow::Format>("format");
    QTest::newRow("vcd") << RecorderWindow::Format::Vcd;
    QTest::newRow("csv") << RecorderWindow::Format::Csv;
}

void TestRecorderWindow::exportMarksUnknownSpans()
{
    QFETCH(RecorderWindow::Format, format);
    recorder->setShownLines({out2});
    // out2 high at 1 ms; stopped at 2 ms; resumed at 5 ms with the card's
    // levels changed, its next report at 7 ms.
    fire(1001000, 0, 4, 1);
    // Stopping at 2 ms starts a pause there.
    fakeNow = 1002000;
    recorder->setRecording(false);
    // While stopped the fake card's output word becomes 0, unlike the last recorded high, so
    // resuming cannot carry on the high level.
    FakeBoard::setOutputWord(0, 0, 0);
    fakeNow = 1005000;
    // Resuming at 5 ms with levels that differ from the recording keeps them unknown until the
    // card's next report.
    recorder->setRecording(true);
    // Frame 4 after frame 1 is no loss, since frames 2 and 3 came during the pause.
    fire(1007000, 0, 4, 4);
    recorder->drain();
    // The link lost, seen at 6 s: unknown from 2 s; back with a report at 6.2 s.
    fakeNow = 6000000;
    // The page's link signal is emitted by hand here, with the clock at 6 s.
    emit page->linkChanged(false);
    // After the outage the card reports from frame 1 again.
    fire(6200000, 0, 0, 1);
    fakeNow = 6500000;
    // The link comes back at 6.5 s.
    emit page->linkChanged(true);
    fakeNow = 7000000;
    recorder->drain();
    // One pause for the stop and one for the outage.
    QCOMPARE(recorder->pauses().size(), std::size_t(2));

    ReadBack file;
    exportAndRead(format, false, file);
    if (QTest::currentTestFailed())
        return;
    if (format == RecorderWindow::Format::Vcd) {
        const VcdTrace &trace = file.trace;
        const VcdSignal *signal = trace.find(QStringLiteral("out2"));
        QVERIFY(signal);
        QString changes;
        for (const VcdChange &change : signal->changes)
            changes += QStringLiteral("%1@%2 ").arg(QLatin1Char(change.value)).arg(change.time);
        // Times from 1 s: high at 1 ms, unknown x from the stop at 2 ms, high from the report at 7
        // ms, x again from 1000000 us, and low from the report at 6.2 s, 5200000 us.
        QCOMPARE(changes.trimmed(), QStringLiteral("0@0 1@1000 x@2000 1@7000 x@1000000 0@5200000"));
        // The end is the clock at 7 s, less the 1 s start.
        QCOMPARE(trace.endTime, qint64(6000000));
    } else {
        QCOMPARE(file.rows.size(), 3);
        QStringList told;
        for (const CsvNote &note : file.notes)
            told << QStringLiteral("%1@%2").arg(note.text).arg(note.timeUs);
        // CSV rows hold only the three reports; the start, the stop and the link loss go into
        // notes, timed as in the VCD.
        QCOMPARE(told, (QStringList{"start@0", "stopped@2000", "link lost@1000000"}));
    }
}

void TestRecorderWindow::recordOverflowing(const QList<quint32> &frames)
{
    // Replaces the window made by init, so this test's recorder holds just 100 reports.
    delete recorder;
    // The third argument limits the buffer to 100 reports; older ones are dropped as new ones
    // come.
    recorder = new RecorderWindow(page.get(), QStringLiteral("card"), 100);
    recorder->setShownLines({out2});
    QList<FakeBoard::Report> reports;
    for (const quint32 frame : frames) {
        FakeBoard::Report r;
        // Even-numbered reports set out2 high and odd ones low, so every report is a change with
        // its own log row.
        r.outputstatus = (reports.size() & 1) ? 0 : 4;
        r.framenum = frame;
        reports.append(r);
    }
    // All reports go in one batch, stamped at the unchanged fake time.
    FakeBoard::fireCallbacksOnThread(0, reports);
    // Drain takes the whole batch in, overflowing the buffer in one go.
    recorder->drain();
}

void TestRecorderWindow::overflowKeepsNewest()
{
    QList<quint32> frames;
    // 250 frames, 1 to 250; none reach 255, so there is no wrap.
    for (quint32 i = 0; i < 250; ++i)
        frames.append(1 + i % 255);
    recordOverflowing(frames);
    const ReportBuffer &buffer = recorder->buffer();
    // Only the newest 100 are kept and the 150 oldest are counted as dropped.
    QCOMPARE(buffer.size(), std::size_t(100));
    QCOMPARE(buffer.dropped(), quint64(150));
    // The oldest kept is frame 251 - 100 = 151.
    QCOMPARE(buffer.at(0).frame, quint32(151));
    QCOMPARE(buffer.last().frame, quint32(250));
    // The log holds only what the buffer holds, and nothing counts as lost.
    QCOMPARE(recorder->log()->rowCount(), 100);
    // Reports dropped for room are not counted as lost by the card.
    QCOMPARE(recorder->log()->lostReports(), quint64(0));
    // The buffer label reports the dropped count.
    QVERIFY(recorder->findChild<QLabel *>(QStringLiteral("labelBuffer"))->text().contains(QStringLiteral("150")));
}

void TestRecorderWindow::gapAtTheDropSurvivesRebuild()
{
    // Frames 1 to 50, then 52 to 151: the 50 dropped end with frame 50, the
    // first held is 52.
    QList<quint32> frames;
    // 50 frames from 1, then 100 from 52: frame 51 is never sent.
    for (quint32 i = 0; i < 150; ++i)
        frames.append(i < 50 ? 1 + i : 2 + i);
    recordOverflowing(frames);
    // Of the 150 reports, the newest 100 are frames 52 to 151.
    QCOMPARE(recorder->buffer().at(0).frame, quint32(52));
    ChangeLogModel *log = recorder->log();
    // The gap between the last dropped frame, 50, and the first kept, 52, still counts as one lost
    // report.
    QCOMPARE(log->lostReports(), quint64(1));
    // 100 change rows plus the gap row.
    QCOMPARE(log->rowCount(), 101);
    QVERIFY(log->isGap(0));
    // Picking the lines again rebuilds the log from the buffer alone.
    recorder->setShownLines({out2, in0});
    // Rebuilt from the buffer alone, the log still opens with the gap row and the same loss count.
    QCOMPARE(log->rowCount(), 101);
    QVERIFY(log->isGap(0));
    QCOMPARE(log->lostReports(), quint64(1));
}

void TestRecorderWindow::stopResumeClear()
{
    // The record button reads Stop while recording, which is the state after init.
    auto *record = recorder->findChild<QPushButton *>(QStringLiteral("pushButtonRecord"));
    QCOMPARE(record->text(), QStringLiteral("Stop"));
    fire(1001000, 0, 4, nextFrame++);
    // Stopping takes in the queued report, so the buffer already holds it without a drain.
    record->click();
    QVERIFY(!recorder->isRecording());
    QCOMPARE(record->text(), QStringLiteral("Resume"));
    QCOMPARE(recorder->buffer().size(), std::size_t(1));
    // Reports while stopped are not kept.
    fire(1002000, 0, 0, nextFrame++);
    recorder->drain();
    QCOMPARE(recorder->buffer().size(), std::size_t(1));
    // Resuming lets reports in again.
    record->click();
    QVERIFY(recorder->isRecording());
    fire(1003000, 0, 4, nextFrame++);
    recorder->drain();
    QCOMPARE(recorder->buffer().size(), std::size_t(2));
    // Clear empties the buffer and the log and keeps recording.
    recorder->clear();
    QVERIFY(recorder->buffer().isEmpty());
    QCOMPARE(recorder->log()->rowCount(), 0);
    // Recording carries on after a clear, so this report is kept.
    fire(1004000, 0, 0, nextFrame++);
    recorder->drain();
    QCOMPARE(recorder->buffer().size(), std::size_t(1));
}

void TestRecorderWindow::clearStartsAfresh()
{
    recorder->setShownLines({out2});
    // Frames 1, 2 and 5: two reports lost.
    fire(1001000, 0, 4, 1);
    // Frame 5 after frame 2 means frames 3 and 4 were lost.
    fire(1002000, 0, 0, 2);
    fire(1003000, 0, 4, 5);
    recorder->drain();
    auto *status = recorder->findChild<QLabel *>(QStringLiteral("labelStatus"));
    // The status line ends with the report count and the lost count.
    QVERIFY2(status->text().endsWith(QLatin1String("| 3 reports | 2 lost")), qPrintable(status->text()));
    // The clear happens at 2 s, which becomes the new start.
    fakeNow = 2000000;
    // Clearing resets both counts.
    recorder->clear();
    QVERIFY2(status->text().endsWith(QLatin1String("| 0 reports | 0 lost")), qPrintable(status->text()));
    // Times count from the clear; the card's next frame is no gap.
    fire(2000250, 0, 0, 6);
    // Frame 6 follows 5, but the count starts afresh after clear, so it would not be a gap either
    // way.
    recorder->drain();
    ChangeLogModel *log = recorder->log();
    QCOMPARE(log->rowCount(), 1);
    // 2000250 us less the new start at 2 s reads 0.000250.
    QCOMPARE(log->data(log->index(0, ChangeLogModel::TimeColumn)).toString(), QStringLiteral("0.000250"));
    // The timeline's start moves to the clear.
    QCOMPARE(recorder->timeline()->recordedFrom(), qint64(2000000));
    QVERIFY2(status->text().endsWith(QLatin1String("| 1 reports | 0 lost")), qPrintable(status->text()));
}

void TestRecorderWindow::pauseIsNeitherLossNorLevel_data()
{
    QTest::addColumn<unsigned int>("outputsAtResume");
    QTest::addColumn<unsigned int>("outputsAfter");
    QTest::addColumn<qint64>("pauseEnd");
    QTest::addColumn<Kind>("afterResume");
    QTest::addColumn<Kind>("afterReport");

    // out2 goes high at 1.001 s; stopped at 1.002 s; the card counts frames
    // 2 and 3 unheard; resumed at 1.005 s; a report at 1.007 s.
    QTest::newRow("levels as recorded at the resume") << 4u << 0u << qint64(1005000) << Kind::High << Kind::Low;
    // The card's output word at the resume is low, unlike the recorded high, so the pause runs to
    // the next report at 1.007 s and the column after the resume has no level.
    QTest::newRow("levels changed while stopped") << 0u << 0u << qint64(1007000) << Kind::None << Kind::Low;
}

void TestRecorderWindow::pauseIsNeitherLossNorLevel()
{
    QFETCH(unsigned int, outputsAtResume);
    QFETCH(unsigned int, outputsAfter);
    QFETCH(qint64, pauseEnd);
    QFETCH(Kind, afterResume);
    QFETCH(Kind, afterReport);

    // out2 rises at 1.001 s as frame 1.
    fire(1001000, 0, 4, 1);
    fakeNow = 1002000;
    recorder->setRecording(false);
    // These two reports come while stopped and are neither kept nor counted.
    fire(1003000, 0, 0, 2);
    fire(1004000, 0, outputsAtResume, 3);
    // The card's word as read at the resume: high for the first row, low for the second.
    FakeBoard::setOutputWord(0, 0, outputsAtResume);
    fakeNow = 1005000;
    // Resuming at 1.005 s ends the pause at once only if that word matches the recorded levels.
    recorder->setRecording(true);
    fire(1007000, 0, outputsAfter, 4);
    fakeNow = 1010000;
    recorder->drain();

    // Only the reports of frames 1 and 4 are kept.
    QCOMPARE(recorder->buffer().size(), std::size_t(2));
    QCOMPARE(recorder->pauses().size(), std::size_t(1));
    QCOMPARE(recorder->pauses().front().fromUs, qint64(1002000));
    // 1.005 s when the levels matched; 1.007 s, the next report, when they did not.
    QCOMPARE(recorder->pauses().front().toUs, pauseEnd);

    // The frames counted while stopped are not lost; a row marks the resume
    // before the first report after it.
    ChangeLogModel *log = recorder->log();
    // Frames 2 and 3 were sent while stopped, so they are not lost.
    QCOMPARE(log->lostReports(), quint64(0));
    QVERIFY(!recorder->findChild<QLabel *>(QStringLiteral("labelStatus"))->text().contains(QStringLiteral("| 2 lost")));
    // The rise at 1.001 s, the resume row, and out2's change at 1.007 s.
    QCOMPARE(log->rowCount(), 3);
    QCOMPARE(log->timeOf(0), qint64(1001000));
    QVERIFY(!log->isGap(0) && !log->isResume(0));
    // The resume row takes the time of the first report after the resume, not the resume itself.
    QVERIFY(log->isResume(1));
    QCOMPARE(log->timeOf(1), qint64(1007000));
    QCOMPARE(log->timeOf(2), qint64(1007000));
    QCOMPARE(log->data(log->index(2, ChangeLogModel::LineColumn)).toString(), QStringLiteral("out2"));

    // Columns of 1 ms from 1.000 s: what the recording knows of out2.
    TimelineColumns columns;
    // Columns of 1 ms from 1.000 s, recorded to 1.010 s, with the pauses passed so their spans
    // have no level.
    columns.compute(recorder->buffer(), 1000000, 1000, 12, 1000000, 1010000, recorder->pauses());
    // Column 0 covers 1.000 to 1.001 s, before the rise.
    QCOMPARE(columns.kind(0, out2), Kind::Low);
    QCOMPARE(columns.kind(1, out2), Kind::High);
    // Columns 3 and 4 cover 1.003 to 1.005 s, inside the pause from 1.002 s.
    QCOMPARE(columns.kind(3, out2), Kind::None);
    QCOMPARE(columns.kind(4, out2), Kind::None);
    // Column 6 covers 1.006 to 1.007 s, after the resume and before the next report.
    QCOMPARE(columns.kind(6, out2), afterResume);
    // Column 8 covers 1.008 to 1.009 s, after the report at 1.007 s that set out2 low in both
    // rows.
    QCOMPARE(columns.kind(8, out2), afterReport);
    // The timeline draws the same.
    QCOMPARE(recorder->timeline()->recordedTo(), qint64(1010000));
    recorder->timeline()->setFollow(false);
    // One millisecond per pixel from 1.000 s, so the timeline's column indices match those
    // computed above.
    recorder->timeline()->setView(1000000, 1000.0 * recorder->timeline()->plotWidth());
    QCOMPARE(recorder->timeline()->columns().kind(3, out2), Kind::None);
    QCOMPARE(recorder->timeline()->columns().kind(6, out2), afterResume);
}

void TestRecorderWindow::linkLossShownAndRestartNotLost()
{
    recorder->setShownLines({out2});
    // Frames start at 57, which is no gap, since the first report sets the count.
    fire(1001000, 0, 4, 57);
    fire(1002000, 0, 0, 58);
    recorder->drain();
    auto *status = recorder->findChild<QLabel *>(QStringLiteral("labelStatus"));
    // The status line opens with the recording state and then the link state.
    QVERIFY2(status->text().startsWith(QLatin1String("Recording | Link up |")), qPrintable(status->text()));

    // The page's own poll sees the card gone.
    FakeBoard::setResult("iolb_board_isconnected", 0);
    // The poll runs on its own; moving the clock sets when the loss is seen.
    fakeNow = 5000000;
    // The poll is timer driven, so the test waits up to 10 s for it.
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QLatin1String("Recording | Link lost |")), 10000);
    ChangeLogModel *log = recorder->log();
    // Two out2 changes and the Link lost row.
    QCOMPARE(log->rowCount(), 3);
    QVERIFY(log->linkEvent(2));
    QCOMPARE(log->data(log->index(2, ChangeLogModel::LineColumn)).toString(), QStringLiteral("Link lost"));
    // From the card's last report: nothing is known since.
    QCOMPARE(log->data(log->index(2, ChangeLogModel::TimeColumn)).toString(), QStringLiteral("0.002000"));
    // A link row has no frame number.
    QCOMPARE(log->data(log->index(2, ChangeLogModel::FrameColumn)), QVariant());

    // The card started again: its first report counts from frame 1.
    fire(6000000, 0, 4, 1);
    // The page's poll sees the card again, with the clock at 6.5 s.
    FakeBoard::setResult("iolb_board_isconnected", 1);
    fakeNow = 6500000;
    // Once the status shows the link up, the report fired at 6 s can be drained.
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QLatin1String("Recording | Link up |")), 10000);
    recorder->drain();
    QStringList lines;
    for (int row = 0; row < log->rowCount(); ++row)
        lines << log->data(log->index(row, ChangeLogModel::LineColumn)).toString();
    // The report at 6 s is logged before Link back, dated 6.5 s, when the poll saw the link.
    QCOMPARE(lines, (QStringList{"out2", "out2", "Link lost", "out2", "Link back"}));
    QCOMPARE(log->timeOf(4), qint64(6500000));
    // Frame 58 to frame 1 across the outage is a restart and counts no loss.
    QCOMPARE(log->lostReports(), quint64(0));
    QVERIFY2(status->text().endsWith(QLatin1String("| 3 reports | 0 lost")), qPrintable(status->text()));

    // The outage is drawn as a pause is: no level.
    TimelineColumns columns;
    // Columns of 100 ms from 1 s to 6.5 s, with the outage among the pauses.
    columns.compute(recorder->buffer(), 1000000, 100000, 60, 1000000, 6500000, recorder->pauses());
    // Column 20 covers 3.0 to 3.1 s and column 49 covers 5.9 to 6.0 s, both inside the outage.
    QCOMPARE(columns.kind(20, out2), Kind::None);
    QCOMPARE(columns.kind(49, out2), Kind::None);
    // Column 52 covers 6.2 to 6.3 s, after the 6 s report set out2 high.
    QCOMPARE(columns.kind(52, out2), Kind::High);
    recorder->timeline()->setFollow(false);
    // 100 ms per pixel from 1 s, so the timeline's columns line up with those above.
    recorder->timeline()->setView(1000000, 100000.0 * recorder->timeline()->plotWidth());
    QCOMPARE(recorder->timeline()->columns().kind(20, out2), Kind::None);
    QCOMPARE(recorder->timeline()->columns().kind(52, out2), Kind::High);
}

void TestRecorderWindow::closingEndsRecording()
{
    // close succeeds and ends the recording.
    QVERIFY(recorder->close());
    QVERIFY(!recorder->isRecording());
    // The page no longer has a recorder registered.
    QCOMPARE(RecorderWindow::find(page.get()), nullptr);
    // The window deletes itself later from the event loop, so the QPointer becomes null only after
    // waiting.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.isNull(), 10000);
    // The page keeps taking callbacks with nobody recording.
    fire(1001000, 0, 4, nextFrame++);
    // The fake library still finds the page's callback and calls it, with no recorder to take the
    // reports.
    QVERIFY(FakeBoard::fireCallback(0, {}));
    // openFor makes a new recorder for the page when there is none.
    RecorderWindow *again = RecorderWindow::openFor(page.get(), QStringLiteral("card"));
    QVERIFY(again);
    QCOMPARE(RecorderWindow::find(page.get()), again);
    // A second openFor returns the same window, so each page has at most one recorder.
    QCOMPARE(RecorderWindow::openFor(page.get(), QStringLiteral("card")), again);
    // Stored so cleanup deletes this new window.
    recorder = again;
}

void TestRecorderWindow::closingPageKeepsRecording()
{
    recorder->setShownLines({out2});
    fire(1001000, 0, 4, nextFrame++);
    recorder->drain();
    // Still queued when the page goes: kept.
    fire(1002000, 0, 0, nextFrame++);
    // The page closes at 1.003 s, which becomes the recording's fixed end.
    fakeNow = 1003000;
    // The recorder, unlike the page, stays.
    page.reset();
    QVERIFY(!recorder.isNull());
    // Closing the page ends recording and marks the card as closed.
    QVERIFY(recorder->isCardClosed());
    QVERIFY(!recorder->isRecording());
    // The report still queued when the page went is taken in too.
    QCOMPARE(recorder->buffer().size(), std::size_t(2));
    QCOMPARE(recorder->timeline()->recordedTo(), qint64(1003000));
    auto *status = recorder->findChild<QLabel *>(QStringLiteral("labelStatus"));
    // The status now opens with Card closed instead of the recording and link states.
    QCOMPARE(status->text(), QStringLiteral("Card closed | 2 reports | 0 lost"));
    // With no card, neither Record nor Clear can be used.
    QVERIFY(!recorder->findChild<QPushButton *>(QStringLiteral("pushButtonRecord"))->isEnabled());
    QVERIFY(!recorder->findChild<QPushButton *>(QStringLiteral("pushButtonClear"))->isEnabled());
    ChangeLogModel *log = recorder->log();
    // Two change rows, then the Card closed row at the close time.
    QCOMPARE(log->rowCount(), 3);
    QCOMPARE(log->data(log->index(2, ChangeLogModel::LineColumn)).toString(), QStringLiteral("Card closed"));
    QCOMPARE(log->timeOf(2), qint64(1003000));

    // Time goes on; the recording does not, and it still exports.
    fakeNow = 9000000;
    // A later drain no longer moves the end with the clock.
    recorder->drain();
    QCOMPARE(recorder->timeline()->recordedTo(), qint64(1003000));
    ReadBack file;
    // Export reads only the buffer, so it works with the page gone.
    exportAndRead(RecorderWindow::Format::Csv, false, file);
    QCOMPARE(file.rows.size(), 2);
    // Closing it now touches no page.
    QVERIFY(recorder->close());
    // This close has no page to tell, and the window still deletes itself.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.isNull(), 10000);
}

void TestRecorderWindow::chineseFromItsOwnCatalogue()
{
    // The manager loads the recorder's catalogue beside the build's.
    QTemporaryDir dir;
    // The macro gives the path of a compiled catalogue; it is copied under the file name the
    // manager looks for in its folder.
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_RECORDER_CATALOGUE),
                        dir.filePath(QStringLiteral("BoardPanelRecorder_zh_CN.qm"))));
    // The build's own catalogue goes beside it, so both languages load from one folder.
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir.filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    // The manager looks for catalogues in the temporary folder.
    GQTranslatorManager manager(dir.path());
    manager.addCatalogue(RecorderWindow::catalogueBase());
    // The recorder's catalogue is added a second time; the checks below still expect the switch to
    // work.
    manager.addCatalogue(RecorderWindow::catalogueBase());
    auto *record = recorder->findChild<QPushButton *>(QStringLiteral("pushButtonRecord"));
    // Switching the language updates the window's texts through the event loop, so the checks
    // below poll.
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    // The record button shows the Chinese text from the recorder's catalogue.
    QTRY_COMPARE_WITH_TIMEOUT(record->text(), QString::fromUtf8("停止"), 10000);
    QCOMPARE(recorder->windowTitle(), QString::fromUtf8("记录仪 - 0-127.0.0.1:8088"));
    QCOMPARE(RecorderWindow::actionText(), QString::fromUtf8("记录仪..."));
    // The build's own catalogue is still there, untouched.
    QCOMPARE(QCoreApplication::translate("MainWindow", "Open"), QString::fromUtf8("打开"));
    // Switching back to English must restore the original texts.
    manager.setLanguage(GQTranslatorManager::EN_US);
    // Waits for the button to show Stop again.
    QTRY_COMPARE_WITH_TIMEOUT(record->text(), QStringLiteral("Stop"), 10000);
    QCOMPARE(RecorderWindow::actionText(), QStringLiteral("Recorder..."));
}

// Creates the application the widgets need and runs every private slot above, with init and
// cleanup around each one.
QTEST_MAIN(TestRecorderWindow)
#include "tst_recorderwindow.moc"
