#include "boardsim/mcu/worker.h"

#include "boardsim/mcu/mcu.h"
#include "boardsim/mcu/replyslots.h"
#include "cardengine/boardengine.h"
#include "cardengine/steadyclock.h"

#include <QThread>

#include <memory>
#include <mutex>
#include <utility>

namespace {

class SignalBridge : public BoardEngine::Bridge
{
public:
    SignalBridge(MCU *mcu, std::shared_ptr<ReplySlots> replySlots)
        : mcu(mcu), replySlots(std::move(replySlots))
    {
    }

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
        // A queued receiver gets only the pointer: hand out a copy that
        // stays put until the MCU's thread has caught up with this reply.
        ReplySlots &held = *replySlots;
        unsigned char *copy = held.hold(buf, size);
        emit mcu->SendBuf(copy, size);
        if (held.claimMarker()) {
            const std::uint64_t upTo = held.lastSequence();
            std::shared_ptr<ReplySlots> keep = replySlots;
            QMetaObject::invokeMethod(
                mcu, [keep, upTo] { keep->release(upTo); }, Qt::QueuedConnection);
        }
    }
    void yieldPass() override { QThread::yieldCurrentThread(); }

private:
    MCU *mcu;
    std::shared_ptr<ReplySlots> replySlots;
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
    SteadyClock clock;
    SignalBridge bridge(mcu, mcu->replySlots);
    BoardEngine engine(MCU::processState(), clock, bridge);
    engine.run(mcu->stopRequested);
}
