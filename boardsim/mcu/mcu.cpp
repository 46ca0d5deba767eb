#include "boardsim/mcu/mcu.h"

#include "boardsim/mcu/replyslots.h"
#include "boardsim/mcu/worker.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace {

// Lets a reply forwarder in the engine thread post to its context only while
// the context exists.
struct ForwardTarget
{
    QMutex mutex;
    QObject *context = nullptr;
};

} // namespace

MCU *MCU::instance()
{
    static MCU mcu;
    return &mcu;
}

MCU::MCU(QObject *parent)
    : QObject(parent), stopRequested(false), replySlots(std::make_shared<ReplySlots>())
{
    // Construct the process-wide state before any MCU is complete, so that at
    // exit it is destroyed only after the singleton has stopped its thread.
    processState();
    loopMutex();
    worker = std::make_unique<Worker>(this);
}

MCU::~MCU()
{
    if (running)
        stop();
    // The thread has finished, so the worker can go from here.
    worker.reset();
}

BoardEngine::State &MCU::processState()
{
    static BoardEngine::State state;
    return state;
}

std::mutex &MCU::loopMutex()
{
    static std::mutex mutex;
    return mutex;
}

const BoardEngine::State &MCU::engineState()
{
    return processState();
}

std::size_t MCU::receiveBacklog()
{
    // A stopped engine discards what arrives and drops what it held at its
    // next start, so there is nothing to wait for.
    const ReceiveRing &rx = processState().rx;
    return rx.isAccepting() ? rx.pending() : 0;
}

void MCU::start()
{
    if (running)
        return;
    if (worker->thread() != &thread)
        worker->moveToThread(&thread);
    // One connection at a time, so the loop is entered once per start.
    disconnect(startedConnection);
    Worker *w = worker.get();
    startedConnection = connect(&thread, &QThread::started, w, [w] { w->executeMcu(); });
    stopRequested.store(false, std::memory_order_release);
    thread.start(QThread::InheritPriority);
    running = true;
}

void MCU::stop()
{
    if (!running)
        return;
    stopRequested.store(true, std::memory_order_release);
    thread.quit();
    thread.wait(QDeadlineTimer(QDeadlineTimer::Forever));
    running = false;
}

bool MCU::isRunning() const
{
    return running;
}

void MCU::ReciveData(QByteArray data)
{
    processState().rx.push(reinterpret_cast<const std::uint8_t *>(data.constData()),
                           std::size_t(data.size()));
}

QMetaObject::Connection MCU::forwardReplies(QObject *context,
                                            std::function<void(const QByteArray &)> receiver)
{
    if (!context || !receiver)
        return {};
    auto target = std::make_shared<ForwardTarget>();
    target->context = context;
    connect(context, &QObject::destroyed, [target] {
        QMutexLocker lock(&target->mutex);
        target->context = nullptr;
    });
    auto deliver = std::make_shared<const std::function<void(const QByteArray &)>>(std::move(receiver));
    return connect(
        this, &MCU::SendBuf, context, [target, deliver](unsigned char *buf, uchar szbuf) {
            const QByteArray copy(reinterpret_cast<const char *>(buf), szbuf);
            QMutexLocker lock(&target->mutex);
            if (target->context)
                QMetaObject::invokeMethod(
                    target->context, [deliver, copy] { (*deliver)(copy); },
                    Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}
