#pragma once

#include "keldasim/simoptions.h"

#include <QByteArray>
#include <QJsonValue>
#include <QPair>
#include <QString>
#include <QVector>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// One line per event on standard output, as text or as a JSON object.
class LogEvent
{
public:
    LogEvent(int card, const char *event)
        : card(card), event(event) {}
    LogEvent &add(const char *key, const QJsonValue &value)
    {
        fields.append({QString::fromLatin1(key), value});
        return *this;
    }

    QByteArray format(LogFormat format, std::int64_t microseconds) const;

private:
    int card;
    const char *event;
    QVector<QPair<QString, QJsonValue>> fields;
};

// Standard output without ever blocking the serving thread: lines are queued
// and a thread of its own writes them. If the reader falls far behind, log
// lines are dropped and the count is written once it catches up; answers are
// always kept, in their place among the lines, since a script waits for them.
class OutputQueue
{
public:
    static constexpr std::size_t Limit = 16u << 20;
    enum class Line { Log,
                      Answer };

    explicit OutputQueue(int fd);
    ~OutputQueue(); // writes what is queued, then ends the thread

    void append(const QByteArray &line, Line kind = Line::Log);

private:
    void run();

    int fd;
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray queued;
    std::uint64_t dropped = 0;
    bool stop = false;
    std::thread thread;
};
