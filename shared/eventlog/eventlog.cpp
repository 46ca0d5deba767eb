#include "shared/eventlog/eventlog.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <unistd.h>

QByteArray LogEvent::format(LogFormat format, std::int64_t microseconds) const
{
    if (format == LogFormat::Jsonl) {
        QJsonObject object;
        object.insert(QStringLiteral("t"), double(microseconds));
        if (card >= 0)
            object.insert(QStringLiteral("card"), card);
        object.insert(QStringLiteral("event"), QString::fromLatin1(event));
        for (const auto &field : fields)
            object.insert(field.first, field.second);
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
    QByteArray line = QByteArray::number(double(microseconds) / 1e6, 'f', 6);
    if (card >= 0)
        line += " card " + QByteArray::number(card);
    line += ' ';
    line += event;
    for (const auto &field : fields) {
        line += ' ' + field.first.toUtf8() + '=';
        line += field.second.isString() ? field.second.toString().toUtf8()
                                        : QByteArray::number(qint64(field.second.toDouble()));
    }
    return line + '\n';
}

OutputQueue::OutputQueue(int fd, const QByteArray &program)
    : fd(fd), program(program), thread(&OutputQueue::run, this)
{
}

OutputQueue::~OutputQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    thread.join();
}

void OutputQueue::append(const QByteArray &line, Line kind)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (kind == Line::Log && std::size_t(queued.size()) + std::size_t(line.size()) > Limit) {
            ++dropped;
            return;
        }
        queued += line;
    }
    wake.notify_one();
}

void OutputQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stop || !queued.isEmpty(); });
        // At the end the count of dropped lines is still owed, even when the
        // last lines went out before it could be told.
        if (queued.isEmpty() && stop && dropped == 0)
            return;
        QByteArray chunk;
        chunk.swap(queued);
        // Told once the reader has caught up, or at the end in any case.
        if (dropped != 0 && (std::size_t(chunk.size()) < Limit / 2 || stop)) {
            chunk += program + ": " + QByteArray::number(qulonglong(dropped)) + " log lines dropped (output too slow)\n";
            dropped = 0;
        }
        lock.unlock();
        const char *data = chunk.constData();
        std::size_t left = std::size_t(chunk.size());
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the reader has gone: nothing more to do with the lines
            data += n;
            left -= std::size_t(n);
        }
        lock.lock();
    }
}
