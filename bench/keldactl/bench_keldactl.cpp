// keldactl as a whole process against keldasim: how long one confirmed
// write takes from start to exit, beside starting /bin/true the same way;
// whether watch keeps up with eight fast pulse trains on one card; and how
// soon watch says that a card was killed or froze.

#include "shared/recording/cardreport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// These set the runs per timed command, the seconds of the watch under load, and the kill or
// freeze trials per signal.
constexpr int Runs = 50;
constexpr int WatchSeconds = 10;
constexpr int LossRuns = 5;

// Picks the nearest rank over size - 1, rounded. For 50 values, p = 0.9 gives index 44 (0.9 × 49 +
// 0.5 = 44.6, truncated) and p = 0.5 gives 25, the upper middle.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const std::size_t i = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

// Milliseconds from start to exit, per run.
std::vector<double> timeRuns(const QString &program, const QStringList &arguments, int runs, int *failures)
{
    // The time covers process start, run and exit together. failures is a shared counter, so it
    // totals the failed runs of every call that is handed it.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        QElapsedTimer clock;
        clock.start();
        p.start(program, arguments);
        p.waitForFinished(30000);
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            ++*failures;
    }
    return ms;
}

// Starts one card on a free port; its address, or empty.
QString startSim(QProcess &sim, const QString &dir)
{
    // Port 0 lets the system choose a port, which keldasim's first output line reports as port=N.
    sim.start(QDir(dir).filePath(QStringLiteral("keldasim")),
              {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("--log"),
               QStringLiteral("none")});
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bench_keldactl: keldasim did not start\n");
        return QString();
    }
    // Only this first line is read, and the address is built from its port digits.
    const QByteArray line = sim.readLine();
    const auto port = QRegularExpression(QStringLiteral("port=(\\d+)")).match(QString::fromLatin1(line)).captured(1);
    if (port.isEmpty()) {
        std::fprintf(stderr, "bench_keldactl: no port in %s\n", line.constData());
        return QString();
    }
    return QStringLiteral("127.0.0.1:") + port;
}

// Milliseconds from the signal to a card's process until a watch of it
// says the link is lost; -1 if it never does.
double lossNoticedMs(const QString &dir, const QString &keldactl, int signal)
{
    QProcess sim;
    const QString address = startSim(sim, dir);
    if (address.isEmpty())
        return -1;
    QProcess watch;
    watch.setProcessChannelMode(QProcess::MergedChannels);
    watch.start(keldactl, {QStringLiteral("-a"), address, QStringLiteral("watch")});
    QByteArray out;
    // The header and the levels at the start: the watch is following.
    while (out.count('\n') < 2 && watch.waitForReadyRead(10000))
        out += watch.readAll();
    double ms = -1;
    // The signal is sent only once the watch has printed two lines; otherwise the result stays -1.
    if (out.count('\n') >= 2) {
        QElapsedTimer clock;
        ::kill(pid_t(sim.processId()), signal);
        clock.start();
        while (!out.contains("link to the card lost") && clock.elapsed() < 30000) {
            watch.waitForReadyRead(10);
            out += watch.readAll();
        }
        if (out.contains("link to the card lost"))
            ms = double(clock.nsecsElapsed()) / 1e6;
    }
    ::kill(pid_t(sim.processId()), SIGCONT);
    // A card stopped by SIGSTOP is resumed first, then both processes are killed and reaped so the
    // next trial starts fresh.
    sim.kill();
    sim.waitForFinished(10000);
    watch.terminate();
    watch.waitForFinished(10000);
    return ms;
}

int run(const QString &dir, const QString &keldactl, const QString &address)
{
    // Returns the exit code of one keldactl run against the shared card. The pulse commands below
    // ignore it.
    auto ctl = [&](const QStringList &args) {
        QProcess p;
        p.start(keldactl, QStringList{QStringLiteral("-a"), address} + args);
        p.waitForFinished(30000);
        return p.exitCode();
    };

    std::printf("# one process start to exit, %d runs each (median / p90)\n", Runs);
    int failures = 0;
    const std::vector<double> trueMs = timeRuns(QStringLiteral("/bin/true"), {}, Runs, &failures);
    std::printf("process_true_median: %.2f ms\nprocess_true_p90: %.2f ms\n", percentile(trueMs, 0.5),
                percentile(trueMs, 0.9));
    std::vector<double> writeMs;
    // Output 5 alternates on and off, so each write changes the level. Each run is timed on its
    // own, but all runs add to the same failures count.
    for (int i = 0; i < Runs; ++i) {
        const std::vector<double> one =
            timeRuns(keldactl, {QStringLiteral("-a"), address, QStringLiteral("write"), QStringLiteral("5"), i % 2 ? QStringLiteral("off") : QStringLiteral("on")},
                     1, &failures);
        writeMs.push_back(one[0]);
    }
    std::printf("keldactl_write_median: %.2f ms\nkeldactl_write_p90: %.2f ms\nkeldactl_write_failures: %d\n",
                percentile(writeMs, 0.5), percentile(writeMs, 0.9), failures);
    const std::vector<double> infoMs = timeRuns(keldactl, {QStringLiteral("-t"), QStringLiteral("pcie"), QStringLiteral("info")},
                                                Runs, &failures);
    std::printf("keldactl_pcie_info_median: %.2f ms\n", percentile(infoMs, 0.5));

    std::printf("# watch -f csv for %d s while eight endless 1 ms / 1 ms pulse trains run on one card\n", WatchSeconds);
    // Starts a 65535-pulse train, 1 ms on and 1 ms off, on each of outputs 0 to 7.
    for (int port = 0; port < 8; ++port)
        ctl({QStringLiteral("pulse"), QString::number(port), QStringLiteral("-n"), QStringLiteral("65535"),
             QStringLiteral("--on"), QStringLiteral("1"), QStringLiteral("--off"), QStringLiteral("1")});
    QProcess watch;
    watch.start(keldactl, {QStringLiteral("-v"), QStringLiteral("-a"), address, QStringLiteral("watch"), QStringLiteral("-d"),
                           QString::number(WatchSeconds), QStringLiteral("-f"), QStringLiteral("csv")});
    QByteArray pending;
    long long rows = 0;
    long long missed = 0;
    long long repeated = 0;
    int lastFrame = -1;
    // Parses only complete lines and keeps a trailing partial line in pending for the next call.
    // Field 1 is the frame number, and lines where it is not an integer, such as a header, are
    // skipped.
    auto take = [&] {
        pending += watch.readAllStandardOutput();
        int from = 0;
        int end;
        while ((end = pending.indexOf('\n', from)) >= 0) {
            const QList<QByteArray> fields = pending.mid(from, end - from).split(',');
            from = end + 1;
            bool ok = false;
            const int frame = fields.value(1).toInt(&ok);
            if (!ok)
                continue;
            ++rows;
            if (lastFrame >= 0) {
                missed += framesMissed(quint32(lastFrame), quint32(frame));
                // This counts back-to-back rows that carry the same frame number.
                repeated += frame == lastFrame ? 1 : 0;
            }
            lastFrame = frame;
        }
        pending.remove(0, from);
    };
    // Standard output is drained every 20 ms so the watch never blocks on a full pipe. The final
    // take reads whatever arrived just before it exited.
    while (!watch.waitForFinished(20)) {
        take();
        if (watch.state() == QProcess::NotRunning)
            break;
    }
    take();
    for (int port = 0; port < 8; ++port)
        ctl({QStringLiteral("pulse-stop"), QString::number(port)});
    const QString summary = QString::fromUtf8(watch.readAllStandardError()).trimmed();
    std::printf("watch_reports: %lld\nwatch_reports_per_s: %.0f\nwatch_frames_missed: %lld\nwatch_uncounted_repeats: %lld\n",
                rows, double(rows) / WatchSeconds, missed, repeated);
    // Pulls the high-water mark, the capacity and the dropped count out of the -v summary on
    // standard error. With no match, the printed fields are empty.
    const QRegularExpression figures(QStringLiteral("queue high-water (\\d+) of (\\d+), (\\d+) dropped"));
    const auto m = figures.match(summary);
    std::printf("watch_queue_high_water: %s reports\nwatch_queue_dropped: %s\nwatch_exit_status: %d\n",
                qPrintable(m.captured(1)), qPrintable(m.captured(3)), watch.exitCode());
    std::printf("# keldactl -v said: %s\n", qPrintable(QString(summary).replace(QLatin1Char('\n'), QStringLiteral(" | "))));

    std::printf("# watch of a quiet card: from the card's end until it says so, %d runs each (median / worst)\n", LossRuns);
    // SIGKILL ends the card outright, while SIGSTOP freezes it with its socket still open. Each is
    // tried LossRuns times, and a trial that never notices adds -1.
    for (const auto &[name, signal] : {std::pair<const char *, int>{"killed", SIGKILL}, {"frozen", SIGSTOP}}) {
        std::vector<double> ms;
        for (int i = 0; i < LossRuns; ++i)
            ms.push_back(lossNoticedMs(dir, keldactl, signal));
        std::printf("link_lost_%s_median: %.0f ms\nlink_lost_%s_worst: %.0f ms\n", name, percentile(ms, 0.5), name,
                    *std::max_element(ms.begin(), ms.end()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // keldactl and keldasim are looked for beside this program. One card serves the whole run, and
    // only its failure to start gives a nonzero status.
    const QString dir = QCoreApplication::applicationDirPath();
    const QString keldactl = QDir(dir).filePath(QStringLiteral("keldactl"));
    QProcess sim;
    const QString address = startSim(sim, dir);
    if (address.isEmpty())
        return 1;
    const int status = run(dir, keldactl, address);
    sim.terminate();
    sim.waitForFinished(10000);
    return status;
}
