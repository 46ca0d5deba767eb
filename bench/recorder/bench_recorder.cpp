// The board panel's recorder under load: the real card page and recorder
// window against keldasim (a child process) running eight endless pulse
// trains of 1 ms high and 1 ms low, recorded with the window visible and
// following. Then the redraw of a zoom-out over a million reports.
//
// Run it on a loopback-only network:
//   unshare -n sh -c 'ip link set lo up; QT_QPA_PLATFORM=offscreen build/bin/bench_recorder'

#include "platform/api/keldaboard.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/recorder/changelogmodel.h"
#include "boardpanel/recorder/recorderwindow.h"
#include "boardpanel/recorder/timelinecolumns.h"
#include "boardpanel/recorder/timelinewidget.h"
#include "shared/recording/reportbuffer.h"
#include "shared/recording/reportqueue.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// CPU time used by the calling thread, in seconds; the difference over a span divided by its wall
// time is the thread's CPU share.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CLOCK_MONOTONIC in milliseconds, so changes to the wall clock do not show up in the spans.
double monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// How long this thread has waited for a processor while ready to run (the
// scheduler's run delay), in ms.
double threadRunDelayMs()
{
    // The first two fields of schedstat are nanoseconds spent on a processor and nanoseconds spent
    // waiting to run; only the second is used. If the file is missing or cannot be read, the
    // result is 0, so differences between readings come out 0.
    std::FILE *file = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long runNs = 0;
    unsigned long long waitNs = 0;
    if (file) {
        if (std::fscanf(file, "%llu %llu", &runNs, &waitNs) != 2)
            waitNs = 0;
        std::fclose(file);
    }
    return double(waitNs) / 1e6;
}

// A span of wall time (CLOCK_MONOTONIC, ms) a 10 ms tick came late by.
struct Stall
{
    double fromMs = 0;
    double toMs = 0;
    // Lateness beyond the 10 ms the tick should take: a span from 100 ms to 117 ms is 7 ms late.
    double lateMs() const { return toMs - fromMs - 10; }
};

// Times every event the GUI thread handles (outermost only): what holds up
// the event loop. With a trace threshold, prints the slow ones and sums the
// paint time of each kind of widget.
class TracingApplication : public QApplication
{
public:
    using QApplication::QApplication;
    // A value above zero turns tracing on. timing is set only during the measured run, and while
    // it is on every outermost event's time goes into eventMs.
    double traceAboveMs = 0;
    bool timing = false;
    std::vector<float> eventMs;

    // With tracing on, paint events take the first branch before the depth check, so they add to
    // the per-widget paint sums and not to eventMs. depth stops events sent from inside a handler
    // from being timed again, so each time covers a whole outermost event.
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (traceAboveMs > 0 && event->type() == QEvent::Paint)
            return tracePaint(receiver, event);
        if (depth > 0 || (!timing && traceAboveMs <= 0))
            return QApplication::notify(receiver, event);
        ++depth;
        const double start = monotonicMs();
        const double cpuBefore = threadCpuSeconds();
        const bool result = QApplication::notify(receiver, event);
        const double ms = monotonicMs() - start;
        --depth;
        if (timing)
            eventMs.push_back(float(ms));
        // The CPU time printed next to the wall time tells a busy handler apart from a thread that
        // was kept waiting; for timers the interval is printed as well, and -1 for anything else.
        if (traceAboveMs > 0 && ms > traceAboveMs) {
            const auto *timer = qobject_cast<QTimer *>(receiver);
            std::fprintf(stderr, "# slow event: %.1f ms (%.1f ms CPU), type %d, to %s '%s' (%s, %d ms)\n", ms,
                         (threadCpuSeconds() - cpuBefore) * 1e3, int(event->type()),
                         receiver->metaObject()->className(), qPrintable(receiver->objectName()),
                         receiver->parent() ? receiver->parent()->metaObject()->className() : "-",
                         timer ? timer->interval() : -1);
        }
        return result;
    }

    void printPaintCosts() const
    {
        // The map is ordered by name, so the output is sorted by widget class.
        for (const auto &[name, cost] : paintCosts)
            std::fprintf(stderr, "# paint %-40s %6d times, %8.1f ms in all, worst %.1f ms\n", name.c_str(), cost.count,
                         cost.totalMs, cost.worstMs);
    }

private:
    bool tracePaint(QObject *receiver, QEvent *event)
    {
        const double start = monotonicMs();
        const bool result = QApplication::notify(receiver, event);
        // The key is "Class in ParentClass", so the same widget class under different parents is
        // summed separately.
        std::string name = receiver->metaObject()->className();
        if (receiver->parent())
            name += std::string(" in ") + receiver->parent()->metaObject()->className();
        PaintCost &cost = paintCosts[name];
        const double ms = monotonicMs() - start;
        cost.totalMs += ms;
        cost.worstMs = std::max(cost.worstMs, ms);
        ++cost.count;
        return result;
    }

    struct PaintCost
    {
        double totalMs = 0;
        double worstMs = 0;
        int count = 0;
    };
    std::map<std::string, PaintCost> paintCosts;
    int depth = 0;
};

// A bare thread beside the panel that only sleeps 10 ms at a time: how long
// the machine itself holds up a thread that has nothing to do (a shared VM's
// processors are taken away now and then). Event loop stalls that overlap one
// of its own are the machine's, not the panel's.
class MachineProbe
{
public:
    // Each wake that comes more than 5 ms after the 10 ms sleep counts as a stall: waking 17 ms
    // after the last wake gives 7 > 5. last moves on every wake, so each stall covers exactly one
    // sleep.
    void start()
    {
        running = true;
        worker = std::thread([this] {
            double last = monotonicMs();
            while (running) {
                const timespec tick{0, 10 * 1000 * 1000};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
                const double now = monotonicMs();
                if (now - last - 10 > 5)
                    stalls.push_back({last, now});
                last = now;
            }
        });
    }
    // The stalls seen, once stopped.
    const std::vector<Stall> &stop()
    {
        // running is atomic, so the worker sees the stop at its next wake. stalls is written only
        // by the worker and is handed out after the join, and the reference is valid for as long
        // as the probe lives.
        running = false;
        if (worker.joinable())
            worker.join();
        return stalls;
    }

private:
    std::atomic<bool> running{false};
    std::thread worker;
    std::vector<Stall> stalls;
};

// Works on a copy and picks the element at index fraction times (n - 1), rounded down: with 1000
// values, 0.99 gives index 989 and 1.0 gives the largest. nth_element puts that element where a
// full sort would, without sorting the rest.
double percentile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = values.begin() + std::ptrdiff_t(fraction * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return double(*at);
}

// Unlike the median of the other benchmark, an empty vector gives 0 here.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// keldasim with one card on a free port, read from the line it prints.
int startSim(QProcess &sim)
{
    // keldasim is taken from the same directory as this program; -p 0 lets it pick a free port,
    // which it reports on its standard output.
    sim.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/keldasim"));
    sim.setArguments({QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("--log"), QStringLiteral("none")});
    // Its standard error goes straight to ours, and only its standard output is read, looking for
    // the port line.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start();
    if (!sim.waitForStarted(10000))
        return -1;
    while (sim.waitForReadyRead(10000)) {
        while (sim.canReadLine()) {
            const QByteArray line = sim.readLine();
            const int at = line.indexOf(" port=");
            // Only a line containing both " listen" and " port=" counts; the port is the text
            // after "port=" up to the next space, so "listen port=40123 x" gives 40123. If no
            // output arrives for 10 s, or the process ends first, the result is -1.
            if (line.contains(" listen") && at >= 0)
                return line.mid(at + 6).trimmed().split(' ').first().toInt();
        }
    }
    return -1;
}

// The zoom-out redraw: a million reports of eight lines pulsing 1 ms/1 ms
// (16,000 reports/s), the view going from 10 ms to the whole recording.
void measureZoomOut(int lines)
{
    ReportBuffer buffer(1000000);
    buffer.start(0, {GroupLevels{}});
    quint32 outputs = 0;
    for (int i = 0; i < 1000000; ++i) {
        // Each report flips the next of the eight outputs in turn, so each line changes every 8
        // reports.
        outputs ^= 1u << (i % 8);
        CardReport r;
        // Multiplying before dividing keeps the sub-microsecond part until the end: report i lands
        // at 62.5 i µs, truncated, so the last one is at about 62.5 s.
        r.timeUs = qint64(i) * 1000000 / 16000;
        // Frame numbers run 1 to 255 and then start again at 1, never 0.
        r.frame = 1 + quint32(i % 255);
        r.outputs = outputs;
        buffer.append(r);
    }
    TimelineWidget timeline(&buffer);
    timeline.resize(1600, 900);
    QVector<TraceLine> shown;
    // Each of the first lines/2 line numbers is shown as two rows, once with false and once with
    // true, so 64 gives 64 rows.
    for (int line = 0; line < lines / 2; ++line)
        shown << TraceLine{false, line} << TraceLine{true, line};
    timeline.setLines(shown);
    // Following is turned off so the view stays where setView puts it.
    timeline.setFollow(false);
    timeline.setRecordedSpan(0, buffer.last().timeUs);
    timeline.show();
    QCoreApplication::processEvents();

    const double whole = double(buffer.last().timeUs);
    std::vector<double> redraws;
    std::vector<double> steps;
    std::vector<double> computes;
    for (int repeat = 0; repeat < 5; ++repeat) {
        // Each repeat first returns to a 10000-wide view, so every timed redraw goes from a narrow
        // view to the whole recording.
        timeline.setView(whole / 2, 10000);
        // repaint paints at once, unlike update, so the timer covers the whole paint.
        timeline.repaint();
        // One zoom-out step to the whole recording, then the wheel's steps.
        QElapsedTimer clock;
        clock.start();
        timeline.setView(0, whole);
        timeline.repaint();
        redraws.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        TimelineColumns columns;
        // The column pass alone, timed apart from painting: plotWidth columns, each whole /
        // plotWidth wide.
        columns.compute(buffer, 0, whole / timeline.plotWidth(), timeline.plotWidth(), 0, buffer.last().timeUs);
        computes.push_back(double(clock.nsecsElapsed()) / 1e6);
        for (int notch = 0; notch < 5; ++notch) {
            clock.restart();
            // Each notch zooms by a factor of 1.25 about the middle of the plot, and each notch is
            // timed with its repaint.
            timeline.zoom(1.25, timeline.plotWidth() / 2);
            timeline.repaint();
            steps.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("# Redraw of the timeline (1600 x 900, %d rows) over 1,000,000 reports; median of 5\n", lines);
    std::printf("zoom_out_whole_redraw: %.2f ms\n", median(redraws));
    std::printf("zoom_out_wheel_step_redraw: %.2f ms\n", median(steps));
    std::printf("# Of which the pass over the reports (what each pixel column holds)\n");
    std::printf("columns_whole_recording: %.2f ms\n", median(computes));
}

} // namespace

int main(int argc, char *argv[])
{
    TracingApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The recorder under eight endless 1 ms/1 ms pulse trains."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Recording time (default 60)."),
                                           QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption zoomOnlyOption(QStringLiteral("zoom-only"), QStringLiteral("Only the redraw figures."));
    const QCommandLineOption feedOption(QStringLiteral("feed"),
                                        QStringLiteral("Also queue this many made-up reports per second of group 1, as the "
                                                       "callback would (default 0)."),
                                        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption noRecorderOption(QStringLiteral("no-recorder"),
                                              QStringLiteral("The card page alone, for comparison."));
    parser.addOption(secondsOption);
    parser.addOption(feedOption);
    parser.addOption(noRecorderOption);
    parser.addOption(zoomOnlyOption);
    const QCommandLineOption traceOption(QStringLiteral("trace-stalls"),
                                         QStringLiteral("Print each event handled for longer than this (to stderr)."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOption(traceOption);
    parser.process(app);
    // Values of 0 and input that is not a number both become 1 s.
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    app.traceAboveMs = parser.value(traceOption).toDouble();

    if (!parser.isSet(zoomOnlyOption)) {
        QProcess sim;
        const int port = startSim(sim);
        if (port <= 0) {
            std::fprintf(stderr, "bench_recorder: keldasim did not start\n");
            return 1;
        }
        const QByteArray address = "127.0.0.1:" + QByteArray::number(port);
        if (const int status = iolb_board_open(address.constData(), 0)) {
            std::fprintf(stderr, "bench_recorder: iolb_board_open failed: %d\n", status);
            return 1;
        }
        // The card page for card 0, with no parent, so it is deleted by hand at the end.
        auto *page = new KELDAWidget(0, nullptr);
        page->show();
        const bool withRecorder = !parser.isSet(noRecorderOption);
        // The recorder is opened for "0-" followed by the card's address, and it is made the same
        // size as the zoom-out timeline.
        RecorderWindow *recorder =
            withRecorder ? RecorderWindow::openFor(page, QStringLiteral("0-") + QString::fromLatin1(address)) : nullptr;
        if (recorder)
            recorder->resize(1600, 900);
        // Made-up reports of a group the card does not have, paced like a
        // card's: they come on top of the card's own through the same queue.
        const int feedRate = parser.value(feedOption).toInt();
        // Feeding needs a recorder, since the queue comes from it; with --no-recorder the feed
        // option has no effect.
        std::atomic<bool> feeding{feedRate > 0 && recorder};
        std::thread feeder;
        if (feeding) {
            const std::shared_ptr<ReportQueue> queue = recorder->reportQueue();
            // Every 500 µs the feeder catches up to rate times elapsed time, so reports arrive in
            // bunches of about feedRate / 2000: at 10000 per second that is 5 per wake.
            feeder = std::thread([&feeding, queue, feedRate] {
                const auto start = std::chrono::steady_clock::now();
                quint64 sent = 0;
                while (feeding) {
                    const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                       * feedRate;
                    for (; sent < quint64(due); ++sent) {
                        CardReport r;
                        r.timeUs = KELDAWidget::reportTimeUs();
                        r.frame = 1 + quint32(sent % 255);
                        r.group = 1;
                        // The inputs carry the low byte of the running count.
                        r.inputs = quint32(sent & 0xFF);
                        queue->push(r);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }

        // The event loop's stalls: how late each tick of a repeating 10 ms
        // timer comes.
        QTimer probe;
        // A precise timer keeps Qt from moving the ticks on its own, so any lateness comes from
        // the event loop.
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(10);
        double lastTick = 0;
        double lastTickCpu = 0;
        double lastRunDelay = 0;
        std::vector<Stall> loopStalls;
        // Each tick measures the span since the previous tick; the first tick is skipped because
        // lastTick is still 0. The CPU and run-delay differences, printed when tracing, tell
        // whether the GUI thread was working or waiting for a processor during the stall.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const double now = monotonicMs();
            const double cpuNow = threadCpuSeconds();
            const double runDelayNow = threadRunDelayMs();
            const Stall stall{lastTick, now};
            if (lastTick > 0 && stall.lateMs() > 5)
                loopStalls.push_back(stall);
            if (app.traceAboveMs > 0 && lastTick > 0 && stall.lateMs() > app.traceAboveMs)
                std::fprintf(stderr, "# stall: %.1f ms (GUI thread since the tick before: %.1f ms CPU, %.1f ms ready "
                                     "but not run)\n",
                             stall.lateMs(), (cpuNow - lastTickCpu) * 1e3, runDelayNow - lastRunDelay);
            lastTick = now;
            lastTickCpu = cpuNow;
            lastRunDelay = runDelayNow;
        });
        MachineProbe machine;

        for (unsigned short channel = 0; channel < 8; ++channel) {
            // All eight trains are started before the settling second; if any start fails, the
            // program ends with status 1.
            if (const int status = iolb_board_pulser_pulse(0, channel, 1, 0xFFFF, 1, 1, 0)) {
                std::fprintf(stderr, "bench_recorder: pulse train %u failed: %d\n", channel, status);
                return 1;
            }
        }
        // Settle for a second, then measure.
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();

        // The counters are read after the settling second, so the figures cover only the measured
        // span.
        const quint64 reportsBefore = recorder ? recorder->buffer().appended() : 0;
        const quint64 lostBefore = recorder ? recorder->log()->lostReports() : 0;
        const double cpuBefore = threadCpuSeconds();
        const double wallBefore = monotonicMs();
        // The bare thread, the tick probe and event timing all start just before the measured loop
        // and stop just after it, so they cover the same span.
        machine.start();
        probe.start();
        app.timing = true;
        QEventLoop run;
        QTimer::singleShot(seconds * 1000, &run, &QEventLoop::quit);
        run.exec();
        app.timing = false;
        probe.stop();
        const std::vector<Stall> &machineStalls = machine.stop();
        const double wallSeconds = (monotonicMs() - wallBefore) / 1e3;
        const double cpu = threadCpuSeconds() - cpuBefore;
        // The feeder is stopped and the recorder drained before the counters are read, so reports
        // still queued are counted.
        feeding = false;
        if (feeder.joinable())
            feeder.join();
        if (recorder)
            recorder->drain();
        const quint64 reports = recorder ? recorder->buffer().appended() - reportsBefore : 0;
        const quint64 lost = recorder ? recorder->log()->lostReports() - lostBefore : 0;

        // The endless trains are stopped before the figures are printed, while the card is still
        // open.
        for (unsigned short channel = 0; channel < 8; ++channel)
            iolb_board_pulser_terminate(0, channel);

        if (recorder) {
            std::printf("# Eight endless 1 ms/1 ms pulse trains from keldasim%s, recorded for %d s, recorder visible "
                        "and following (%d rows)\n",
                        feedRate > 0 ? qPrintable(QStringLiteral(" and %1 made-up reports/s").arg(feedRate)) : "",
                        seconds, int(recorder->shownLines().size()));
            // The rate is taken over the measured wall time, so a 60 s run that appends 960000
            // reports prints 16000 reports/s.
            std::printf("reports_per_second: %.0f reports/s\n", double(reports) / wallSeconds);
            // The made-up reports carry frame numbers of their own, so frame gaps
            // only count with the card alone.
            if (feedRate == 0)
                std::printf("reports_lost: %llu reports\n", static_cast<unsigned long long>(lost));
            std::printf("reports_dropped_by_queue: %llu reports\n",
                        static_cast<unsigned long long>(recorder->reportQueue()->dropped()));
            std::printf("reports_dropped_by_buffer: %llu reports\n",
                        static_cast<unsigned long long>(recorder->buffer().dropped()));
        } else {
            std::printf("# The card page alone under the same pulse trains for %d s\n", seconds);
        }
        // CPU share of the GUI thread over the measured span: 15 s of CPU in 60 s is 25 %.
        std::printf("gui_thread_cpu: %.1f %%\n", 100.0 * cpu / wallSeconds);
        const auto worst = [](const std::vector<Stall> &stalls) {
            double ms = 0;
            for (const Stall &stall : stalls)
                ms = std::max(ms, stall.lateMs());
            return ms;
        };
        // A stall of the event loop is the machine's when the bare thread was
        // held up at the same time, by at least half as long.
        const auto machineHeldUp = [&machineStalls](const Stall &stall) {
            return std::any_of(machineStalls.begin(), machineStalls.end(), [&stall](const Stall &other) {
                return other.fromMs < stall.toMs && other.toMs > stall.fromMs && other.lateMs() >= stall.lateMs() / 2;
            });
        };
        // Stalls above 50 ms are counted, along with how many of them were the machine's; worstOwn
        // looks only at stalls the bare thread did not share.
        int over50 = 0;
        int over50Machine = 0;
        double worstOwn = 0;
        for (const Stall &stall : loopStalls) {
            const bool machineToo = machineHeldUp(stall);
            if (!machineToo)
                worstOwn = std::max(worstOwn, stall.lateMs());
            if (stall.lateMs() > 50) {
                ++over50;
                over50Machine += machineToo ? 1 : 0;
            }
        }
        std::printf("event_loop_max_stall: %.1f ms\n", worst(loopStalls));
        std::printf("machine_max_stall: %.1f ms (a bare thread sleeping 10 ms at a time, beside)\n",
                    worst(machineStalls));
        std::printf("event_loop_stalls_over_50ms: %d (of which the bare thread was held up too: %d)\n", over50,
                    over50Machine);
        std::printf("event_loop_max_stall_of_its_own: %.1f ms (the bare thread on time)\n", worstOwn);
        // percentile with 1.0 picks the largest value, so "longest" is the slowest single event.
        std::printf("gui_events: %zu; longest %.1f ms; p99.9 %.2f ms; p99 %.2f ms\n", app.eventMs.size(),
                    percentile(app.eventMs, 1.0), percentile(app.eventMs, 0.999), percentile(app.eventMs, 0.99));
        if (app.traceAboveMs > 0)
            app.printPaintCosts();
        delete recorder;
        delete page;
        // The simulator is asked to end, and the program waits up to 10 s for it.
        sim.terminate();
        sim.waitForFinished(10000);
    }

    // The redraw figures are measured in every run, with or without --zoom-only, and use 64 rows.
    measureZoomOut(64);
    return 0;
}
