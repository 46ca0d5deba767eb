// Engine figures: the cost of one pass, frames carried out per second by the
// real engine thread, and the accuracy of a delayed switch-off.

#include "boardsim/mcu/mcu.h"
#include "cardengine/boardengine.h"
#include "cardengine/steadyclock.h"
#include "protocol/boardframe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class NullBridge : public BoardEngine::Bridge
{
public:
    std::uint64_t replies = 0;
    bool inputLevel(std::uint8_t, std::uint8_t) override { return false; }
    void outputLevel(std::uint8_t, std::uint8_t, bool) override {}
    void sendReply(const std::uint8_t *, std::uint8_t) override { ++replies; }
};

QByteArray bytesOf(const BoardRequest::Wire &f)
{
    return QByteArray(reinterpret_cast<const char *>(f.data()), int(f.size()));
}

BoardReply replyOf(const std::uint8_t *buf)
{
    BoardReply r;
    std::memcpy(r.bytes, buf, FrameSize);
    UnscrambleReply(r.bytes);
    return r;
}

// Passes of the bare engine on the real clock, no yield; idle and with a
// stream of requests to take in.
void passCost()
{
    std::vector<double> idle, busy;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 4096; ++i) {
        const BoardRequest::Wire f = BoardRequest::readGroup(0).wire(std::uint8_t(i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (int run = 0; run < 7; ++run) {
        SteadyClock clock;
        NullBridge bridge;
        BoardEngine engine(clock, bridge);
        engine.startUp();
        const int passes = 2000000;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < passes; ++i)
            engine.pass();
        idle.push_back(double(t.nsecsElapsed()) / passes);

        engine.receive(stream.data(), stream.size());
        const int busyPasses = int(stream.size());
        t.restart();
        for (int i = 0; i < busyPasses; ++i)
            engine.pass();
        busy.push_back(double(t.nsecsElapsed()) / busyPasses);
    }
    std::printf("engine_pass_idle: %.1f ns (goal < 200)\n", median(idle));
    std::printf("engine_pass_receiving: %.1f ns (goal < 200)\n", median(busy));
}

// What one yield costs on this machine right now: the loop yields once per
// pass, so this bounds the pass rate of the real thread.
double yieldBaseline()
{
    std::vector<double> costs;
    for (int run = 0; run < 5; ++run) {
        const int n = 200000;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n; ++i)
            QThread::yieldCurrentThread();
        costs.push_back(double(t.nsecsElapsed()) / n);
    }
    const double ns = median(costs);
    std::printf("thread_yield_cost: %.0f ns (bare yield on this machine now; passes/s <= %.0f)\n", ns, 1e9 / ns);
    return ns;
}

// Requests through ReciveData, replies through SendBuf, real engine thread.
void frameRate(double yieldNs)
{
    MCU mcu;
    std::atomic<std::uint64_t> replies(0);
    QObject::connect(&mcu, &MCU::SendBuf, [&replies](unsigned char *buf, uchar) {
        // Heartbeats do not count; everything else here answers a request.
        if (replyOf(buf).status() != ReplyStatus::Heartbeat)
            replies.fetch_add(1, std::memory_order_relaxed);
    });
    mcu.start();
    while (replies.load() == 0)
        QThread::yieldCurrentThread();

    const int frames = 20000;
    QByteArray burst;
    for (int i = 0; i < frames; ++i)
        burst.append(bytesOf(BoardRequest(BoardCommand::ReportState).wire(std::uint8_t(i))));

    std::vector<double> rates, passRates;
    for (int run = 0; run < 5; ++run) {
        const std::uint64_t before = replies.load();
        const std::uint64_t passesBefore = MCU::engineState().passes.load();
        QElapsedTimer t;
        t.start();
        mcu.ReciveData(burst);
        while (replies.load() - before < std::uint64_t(frames) && t.elapsed() < 20000)
            QThread::usleep(200);
        const double s = double(t.nsecsElapsed()) / 1e9;
        const std::uint64_t got = replies.load() - before;
        if (got != std::uint64_t(frames))
            std::printf("engine_frames_lost: %lld frames\n", (long long)frames - (long long)got);
        rates.push_back(double(got) / s);
        passRates.push_back(double(MCU::engineState().passes.load() - passesBefore) / s);
    }
    mcu.stop();
    std::printf("engine_frames_per_second: %.0f frames/s (goal >= 50000, none lost)\n", median(rates));
    std::printf("engine_passes_per_second: %.0f passes/s (one byte per pass: at most passes/16 frames)\n",
                median(passRates));
    // 16 passes per frame, each at least one yield: how close the thread
    // comes to what the yield alone allows.
    std::printf("engine_frames_vs_yield_bound: %.2f ratio (1.00 = every pass costs one bare yield)\n",
                median(rates) / (1e9 / yieldNs / double(FrameSize)));
}

// A 100 ms delayed switch-off with span 3 through the real thread: when does output 0 go
// off, measured from the state report that shows it on.
void delayOffAccuracy()
{
    MCU mcu;
    std::atomic<std::int64_t> onNs(0), offNs(0);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&mcu, &MCU::SendBuf, [&](unsigned char *buf, uchar) {
        const BoardReply r = replyOf(buf);
        if (r.status() == ReplyStatus::Heartbeat)
            return;
        const bool on = r.outputWord() & 1u;
        if (on && onNs.load() == 0)
            onNs = clock.nsecsElapsed();
        else if (!on && onNs.load() != 0 && offNs.load() == 0)
            offNs = clock.nsecsElapsed();
    });
    mcu.start();
    QThread::msleep(20);
    std::vector<double> errors;
    for (int run = 0; run < 9; ++run) {
        onNs = 0;
        offNs = 0;
        mcu.ReciveData(bytesOf(BoardRequest::delayOff(BoardCommand::DelayOff100ms, 3).wire(std::uint8_t(run))));
        QElapsedTimer t;
        t.start();
        while (offNs.load() == 0 && t.elapsed() < 2000)
            QThread::msleep(1);
        if (offNs.load() == 0 || onNs.load() == 0)
            continue;
        errors.push_back(std::abs(double(offNs.load() - onNs.load()) / 1e6 - 300.0));
    }
    mcu.stop();
    std::printf("engine_delay_off_300ms_error: %.3f ms (median over %zu runs, goal < 1)\n",
                errors.empty() ? -1.0 : median(errors), errors.size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    passCost();
    const double yieldNs = yieldBaseline();
    frameRate(yieldNs);
    delayOffAccuracy();
    return 0;
}
