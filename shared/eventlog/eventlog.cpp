#include "shared/eventlog/eventlog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <variant>

namespace {

// Type bytes of the packed fields.
constexpr char Number = 'd';
constexpr char Text = 's';
constexpr char Json = 'j'; // anything else, as compact JSON

template<typename T>
void put(QByteArray &to, const T &value)
{
    to.append(reinterpret_cast<const char *>(&value), int(sizeof value));
}

template<typename T>
T get(const char *&from)
{
    T value;
    std::memcpy(&value, from, sizeof value);
    from += sizeof value;
    return value;
}

} // namespace

LogEvent &LogEvent::add(const char *key, const QJsonValue &value)
{
    const auto keyLength = std::uint8_t(std::min<std::size_t>(std::strlen(key), 255));
    packed.append(char(keyLength));
    packed.append(key, keyLength);
    if (value.isDouble()) {
        packed.append(Number);
        put(packed, value.toDouble());
        return *this;
    }
    const QByteArray bytes = value.isString()
                                 ? value.toString().toUtf8()
                                 : QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    packed.append(value.isString() ? Text : Json);
    put(packed, std::uint32_t(bytes.size()));
    packed.append(bytes);
    return *this;
}

namespace {

void appendNumber(QByteArray &line, double value)
{
    // Whole numbers as such: every field here is one, and so is the time.
    if (std::isfinite(value) && std::abs(value) < 9007199254740992.0 && value == std::trunc(value))
        line += QByteArray::number(qint64(value));
    else if (std::isfinite(value))
        line += QByteArray::number(value, 'g', 17);
    else
        line += "null";
}

void appendJsonString(QByteArray &line, const char *text, int size)
{
    static const char hex[] = "0123456789abcdef";
    line += '"';
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += char(c);
        } else if (c == '\n') {
            line += "\\n";
        } else if (c < 0x20) {
            line += "\\u00";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else {
            line += char(c);
        }
    }
    line += '"';
}

} // namespace

// Made by hand rather than through QJsonDocument: a busy log makes hundreds
// of thousands of lines a second.
QByteArray LogEvent::format(LogFormat format, std::int64_t microseconds) const
{
    const bool json = format == LogFormat::Jsonl;
    QByteArray line;
    line.reserve(64 + packed.size() * 2);
    if (json) {
        line += "{\"t\":";
        appendNumber(line, double(microseconds));
        if (card >= 0)
            line += ",\"card\":" + QByteArray::number(card);
        line += ",\"event\":";
        appendJsonString(line, event, int(std::strlen(event)));
    } else {
        line += QByteArray::number(double(microseconds) / 1e6, 'f', 6);
        if (card >= 0)
            line += " card " + QByteArray::number(card);
        line += ' ';
        line += event;
    }
    const char *at = packed.constData();
    const char *const end = at + packed.size();
    while (at < end) {
        const auto keyLength = std::uint8_t(*at++);
        if (json) {
            line += ',';
            appendJsonString(line, at, keyLength);
            line += ':';
        } else {
            line += ' ';
            line.append(at, keyLength);
            line += '=';
        }
        at += keyLength;
        const char type = *at++;
        if (type == Number) {
            const double value = get<double>(at);
            if (json)
                appendNumber(line, value);
            else
                line += QByteArray::number(qint64(value));
            continue;
        }
        const auto size = int(get<std::uint32_t>(at));
        if (type == Text && json)
            appendJsonString(line, at, size);
        else if (type == Text || json)
            line.append(at, size);
        else
            line += '0'; // as a number, what is not one
        at += size;
    }
    line += json ? "}\n" : "\n";
    return line;
}

namespace {

using Steady = std::chrono::steady_clock;

struct Stamped
{
    LogEvent event;
    std::int64_t microseconds;
};

struct Entry
{
    std::variant<QByteArray, Stamped> content;
    bool answer = false;
};

} // namespace

struct OutputQueue::Shared
{
    Shared(int fd, const QByteArray &program, LogFormat format)
        : fd(fd), program(program), format(format)
    {
    }

    const int fd;
    const QByteArray program;
    const LogFormat format;
    const Steady::time_point started = Steady::now();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Entry> queued;
    std::size_t logBytes = 0;    // of log lines and events queued
    std::size_t answerBytes = 0; // of answers queued or being written
    std::size_t unformatted = 0; // events queued
    std::uint64_t dropped = 0;
    bool stop = false;
    bool abandoned = false; // the owner has gone: write nothing more
    bool done = false;
};

OutputQueue::OutputQueue(int fd, const QByteArray &program, LogFormat format)
    : shared(std::make_shared<Shared>(fd, program, format)), thread(&OutputQueue::run, shared)
{
}

OutputQueue::~OutputQueue()
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->stop = true;
    shared->wake.notify_one();
    // A reader that takes nothing would hold the program here for ever.
    if (shared->finished.wait_for(lock, std::chrono::milliseconds(FinalFlushMs), [this] { return shared->done; })) {
        lock.unlock();
        thread.join();
        return;
    }
    shared->abandoned = true;
    lock.unlock();
    // Stuck in a write: the thread keeps its own share of the state and ends
    // with the process, or on its own if the reader wakes up.
    thread.detach();
}

void OutputQueue::append(const QByteArray &line, Line kind)
{
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        const std::size_t size = std::size_t(line.size());
        if (kind == Line::Log) {
            if (shared->logBytes + size > Limit) {
                ++shared->dropped;
                return;
            }
            shared->logBytes += size;
        } else {
            shared->answerBytes += size;
        }
        shared->queued.push_back({line, kind == Line::Answer});
    }
    shared->wake.notify_one();
}

void OutputQueue::append(LogEvent event, std::int64_t microseconds)
{
    if (shared->format == LogFormat::None)
        return;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->unformatted >= Unformatted) {
            lock.unlock();
            append(event.format(shared->format, microseconds));
            return;
        }
        // What the event holds, and about as much again for the event and
        // its place in the queue.
        const std::size_t size = event.packedSize() + 64;
        if (shared->logBytes + size > Limit) {
            ++shared->dropped;
            return;
        }
        shared->logBytes += size;
        ++shared->unformatted;
        shared->queued.push_back({Stamped{std::move(event), microseconds}, false});
    }
    shared->wake.notify_one();
}

std::size_t OutputQueue::heldAnswerBytes() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->answerBytes;
}

void OutputQueue::run(std::shared_ptr<Shared> s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [&s] { return s->stop || !s->queued.empty(); });
        // At the end the count of dropped lines is still owed, even when the
        // last lines went out before it could be told.
        if (s->abandoned || (s->queued.empty() && s->stop && s->dropped == 0))
            break;
        std::deque<Entry> taken;
        taken.swap(s->queued);
        const std::size_t logBytes = s->logBytes;
        s->logBytes = 0;
        s->unformatted = 0;
        std::uint64_t dropped = 0;
        // Told once the reader has caught up, or at the end in any case.
        if (s->dropped != 0 && (logBytes < Limit / 2 || s->stop)) {
            dropped = s->dropped;
            s->dropped = 0;
        }
        lock.unlock();

        QByteArray chunk;
        std::size_t answers = 0;
        for (Entry &entry : taken) {
            if (const auto *line = std::get_if<QByteArray>(&entry.content)) {
                chunk += *line;
                answers += entry.answer ? std::size_t(line->size()) : 0;
            } else {
                const Stamped &stamped = std::get<Stamped>(entry.content);
                chunk += stamped.event.format(s->format, stamped.microseconds);
            }
        }
        taken.clear();
        if (dropped != 0) {
            if (s->format == LogFormat::Jsonl) {
                const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - s->started);
                chunk += LogEvent("dropped")
                             .add("lines", double(dropped))
                             .add("reason", QStringLiteral("output too slow"))
                             .format(LogFormat::Jsonl, now.count());
            } else {
                chunk += s->program + ": " + QByteArray::number(qulonglong(dropped)) + " log lines dropped (output too slow)\n";
            }
        }
        const char *data = chunk.constData();
        std::size_t left = std::size_t(chunk.size());
        while (left > 0) {
            const ssize_t n = ::write(s->fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the reader has gone: nothing more to do with the lines
            data += n;
            left -= std::size_t(n);
        }
        lock.lock();
        s->answerBytes -= answers;
    }
    s->done = true;
    s->finished.notify_all();
}
