/*
 * Routes Qt messages through a static handler to the newest LogCapture, held in a global guarded
 * by a mutex. Each capture restores the handler and the capture it replaced, so nested captures
 * unwind in order.
 */
#include "tests/support/logcapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex mutex;
LogCapture *active = nullptr;

} // namespace

LogCapture::LogCapture()
    : previousHandler(qInstallMessageHandler(capture))
{
    QMutexLocker locker(&mutex);
    previousCapture = active;
    active = this;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
    QMutexLocker locker(&mutex);
    active = previousCapture;
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&mutex);
    return debugLines;
}

QStringList LogCapture::warnings() const
{
    QMutexLocker locker(&mutex);
    return warningLines;
}

void LogCapture::capture(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&mutex);
    if (!active)
        return;
    // Only debug and warning messages are kept; other types are dropped.
    if (type == QtDebugMsg)
        active->debugLines.append(message);
    else if (type == QtWarningMsg)
        active->warningLines.append(message);
}
