#pragma once

#include "cardengine/boardengine.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ReplySlots;
class Worker;

// The virtual board's microcontroller: runs the board engine on the
// process-wide engine state in a thread of its own.
//
// SendBuf carries a pointer. Every reply goes out in a buffer of its own that
// stays unchanged until this object's thread has processed the events posted
// before it, so a queued receiver in that thread still reads the right
// bytes. Receivers elsewhere copy in a direct connection, or use
// forwardReplies().
class MCU : public QObject
{
    Q_OBJECT

public:
    static MCU *instance();

    // The application uses instance(); further objects share the same
    // engine state, and only one of them runs its loop at a time.
    explicit MCU(QObject *parent = nullptr);
    ~MCU() override;

    void start();
    void stop();
    bool isRunning() const;

    // Replies as copies: SendBuf is connected directly, its bytes are copied
    // in the engine thread and handed to receiver in context's thread, in
    // emission order. The connection ends with context.
    QMetaObject::Connection forwardReplies(QObject *context,
                                           std::function<void(const QByteArray &)> receiver);

    // The engine state of the process, for inspection. While the engine runs
    // only its atomic members (passes, the receive ring's) may be read.
    static const BoardEngine::State &engineState();

    // Bytes received and not yet taken in by the engine, from any thread.
    // Transports stop reading while it is above ReceiveBacklogLimit (4,000
    // frames), so a burst waits in the sender instead of in this process.
    static std::size_t receiveBacklog();
    static constexpr std::size_t ReceiveBacklogLimit = 64 * 1024;

signals:
    void SetOutBitLevel(uchar group, uchar nBit, bool bH);
    bool GetInBitLevel(uchar group, uchar nBit);
    void SendBuf(unsigned char *buf, uchar szbuf);

public slots:
    void ReciveData(QByteArray data);

private:
    friend class Worker;

    static BoardEngine::State &processState();
    static std::mutex &loopMutex();

    QThread thread;
    std::unique_ptr<Worker> worker;
    bool running = false;
    std::atomic<bool> stopRequested;
    QMetaObject::Connection startedConnection;
    std::shared_ptr<ReplySlots> replySlots;
};
