#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <memory>
#include <thread>

enum class LogFormat { None,
                       Text,
                       Jsonl };

// One line per event on standard output, as text or as a JSON object: the
// time, the card it concerns (if any), the event's name and its fields.
// The fields are kept packed in one buffer until the line is made, so an
// event costs little to build and to hold in a queue.
class LogEvent
{
public:
    explicit LogEvent(const char *event)
        : event(event) {}
    LogEvent(int card, const char *event)
        : card(card), event(event) {}
    LogEvent &add(const char *key, const QJsonValue &value);

    QByteArray format(LogFormat format, std::int64_t microseconds) const;
    // Bytes the event holds besides itself.
    std::size_t packedSize() const { return std::size_t(packed.size()); }

private:
    int card = -1;     // none
    const char *event; // a name that lives as long as the program
    QByteArray packed; // per field: key length, key, type, value
};

// Standard output without ever blocking the serving thread: lines are queued
// and a thread of its own writes them. If the reader falls far behind, log
// lines are dropped and the count is written once it catches up; answers are
// always kept, in their place among the lines, since a script waits for them.
// Events handed over as such are formatted by the writing thread, not by the
// caller.
class OutputQueue
{
public:
    // Bytes of log lines and events held at most.
    static constexpr std::size_t Limit = 16u << 20;
    // Events waiting to be formatted beyond which the caller formats its
    // own: a writing thread that falls behind makes the caller slower, as
    // formatting every line itself would, instead of losing lines.
    static constexpr std::size_t Unformatted = 8192;
    // How long the last lines may take at the end when nobody reads them.
    static constexpr int FinalFlushMs = 2000;
    enum class Line { Log,
                      Answer };

    // program names the lines the queue writes of its own; format is the one
    // of events and of the count of dropped lines (a line of text, or an
    // event "dropped" in JSON).
    OutputQueue(int fd, const QByteArray &program, LogFormat format = LogFormat::Text);
    // Writes what is queued, for FinalFlushMs at most, then ends the thread
    // (or leaves it behind, stuck in a write nobody takes).
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    void append(const QByteArray &line, Line kind = Line::Log);
    // A log event at its time; nothing with the format None.
    void append(LogEvent event, std::int64_t microseconds);

    // Bytes of answers queued or being written: a program that answers
    // commands stops reading them while too many wait for the reader.
    std::size_t heldAnswerBytes() const;

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);

    // Also the writing thread's: it may outlive the queue.
    std::shared_ptr<Shared> shared;
    std::thread thread;
};
