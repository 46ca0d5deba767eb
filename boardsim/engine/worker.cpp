/*
 * Runs the board engine loop for an MCU. executeMcu waits for the process-wide loop mutex, then
 * builds a clock, a bridge and an engine on the shared state, and runs the engine until the MCU's
 * stop flag is set. The bridge turns the engine's input reads, output writes and replies into the
 * MCU's signals, so levels and bytes travel through whatever is connected to them.
 */
#include "worker.h"

#include "boardengine.h"
#include "mcu.h"

#include <QElapsedTimer>
#include <QThread>

#include <mutex>

namespace {

class ElapsedClock : public BoardEngine::Clock
{
public:
    // The timer starts at construction, so nowNs counts nanoseconds from when the loop got the
    // mutex.
    ElapsedClock() { timer.start(); }
    std::int64_t nowNs() override { return timer.nsecsElapsed(); }

private:
    QElapsedTimer timer;
};

class SignalBridge : public BoardEngine::Bridge
{
public:
    explicit SignalBridge(MCU *mcu) : mcu(mcu) {}

    bool inputLevel(std::uint8_t group, std::uint8_t line) override
    {
        return emit mcu->GetInBitLevel(group, line);
    }
    void outputLevel(std::uint8_t group, std::uint8_t line, bool high) override
    {
        emit mcu->SetOutBitLevel(group, line, high);
    }
    void sendReply(const std::uint8_t *buf, std::uint8_t size) override
    {
        emit mcu->SendBuf(const_cast<unsigned char *>(buf), size);
    }
    void yieldPass() override { QThread::yieldCurrentThread(); }

private:
    MCU *mcu;
};

} // namespace

Worker::Worker(MCU *mcu)
    : mcu(mcu)
{
}

void Worker::executeMcu()
{
    // One loop at a time on the process-wide state, even with several MCU
    // objects; a waiting loop still honours its stop request.
    std::unique_lock<std::mutex> loop(MCU::loopMutex(), std::defer_lock);
    while (!loop.try_lock()) {
        if (mcu->stopRequested.load(std::memory_order_acquire))
            return;
        QThread::msleep(1);
    }
    ElapsedClock clock;
    SignalBridge bridge(mcu);
    BoardEngine engine(MCU::processState(), clock, bridge);
    engine.run(mcu->stopRequested);
}
