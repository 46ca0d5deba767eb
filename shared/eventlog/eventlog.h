#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QPair>
#include <QString>
#include <QVector>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

enum class LogFormat { None,
                       Text,
                       Jsonl };

// One line per event on standard output, as text or as a JSON object: the
// time, the card it concerns (if any), the event's name and its fields.
class LogEvent
{
public:
    explicit LogEvent(const char *event)
        : event(event) {}
    LogEvent(int card, const char *event)
        : card(card), event(event) {}
    LogEvent &add(const char *key, const QJsonValue &value)
    {
        fields.append({QString::fromLatin1(key), value});
        return *this;
    }

    QByteArray format(LogFormat format, std::int64_t microseconds) const;

private:
    int card = -1; // none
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

    // program names the lines the queue writes of its own.
    OutputQueue(int fd, const QByteArray &program);
    ~OutputQueue(); // writes what is queued, then ends the thread

    void append(const QByteArray &line, Line kind = Line::Log);

private:
    void run();

    int fd;
    QByteArray program;
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray queued;
    std::uint64_t dropped = 0;
    bool stop = false;
    std::thread thread;
};
