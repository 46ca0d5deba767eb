// keldagw on MQTT, run as a process between keldasim and Debian's
// mosquitto, timed side by side with a plain libmosquitto publisher on the
// same broker in the same run:
//  - latency from a card's report reaching the gateway (the report's
//    time_us, the host's monotonic clock) to a subscriber receiving in/L,
//    against the publish-to-subscriber latency of the plain publisher;
//  - 64 cards toggling an input 100 times a second each, at QoS 1: reports
//    delivered and lost, the gateway's CPU;
//  - the highest report rate carried without loss, against the highest
//    message rate mosquitto takes from the plain publisher;
//  - 256 cards: the gateway's RSS.

#include "bench/common/benchclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>

namespace {

// Runs keldagw against a local mosquitto broker and a plain libmosquitto client, then prints
// latency, throughput, loss, CPU and memory figures. Child runs a program through QProcess and
// collects its output as lines. Broker and Cards extend Child to start mosquitto and keldasim, and
// Cards gathers the "--card" arguments that startGateway passes to keldagw. Client wraps a
// libmosquitto connection whose network thread calls a swappable handler. Each measure function
// installs its own handler, drives the children, and clears the handler under its lock before
// returning. main starts the broker first and keeps it for the whole run; each of three scenarios
// runs in its own scope, so its cards, gateway and clients are destroyed before the next one
// starts.
constexpr int HangMs = 60000;

std::int64_t nowUs()
{
    // Latency figures subtract a card's time_us from this value, so both must come from the same
    // Clock.
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Polls done every 5 ms on the calling thread and returns false once timeoutMs has passed. Several
// callers ignore the result, so a timeout only ends the wait.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = HangMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// /proc/PID: CPU seconds (utime + stime) and memory in MiB.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = f.readAll();
    // The command name in stat is in parentheses and may hold spaces, so parsing starts two bytes
    // past the last ')'. Index 0 is then the state field, so indices 11 and 12 are utime and stime
    // in clock ticks. For example, 250 ticks at 100 ticks per second gives 2.5 s.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // A short or unreadable stat file counts as 0 CPU seconds.
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toULongLong() + fields[12].toULongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of the threads of pid named name ("mosquitto loop"), or
// of every thread with an empty name.
double threadCpuSeconds(qint64 pid, const QByteArray &name)
{
    double total = 0;
    // Each entry under task is one thread id. Only threads whose trimmed comm equals name are
    // summed, using the same stat parsing as cpuSeconds.
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile f(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(task));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = f.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 13)
            total += double(fields[11].toULongLong() + fields[12].toULongLong()) / double(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// Reads a line of /proc/PID/status such as "VmRSS:   12345 kB". The number after key is taken as
// kB and divided by 1024, so this example gives about 12.06 MiB. It returns 0 when the file or key
// is missing.
double memoryMiB(qint64 pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(std::strlen(key))).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// A child process whose output is read on a thread of its own, so that it
// never blocks on a full pipe; lines kept.
class Child
{
public:
    // Stopping on destruction ends each scenario's processes when its scope closes.
    ~Child() { stop(); }

    bool start(const QString &program, const QStringList &arguments)
    {
        process.setProgram(program);
        process.setArguments(arguments);
        // The child's stderr is merged into the same channel, because mosquitto logs to stderr and
        // those lines are matched too.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        return process.waitForStarted(HangMs);
    }
    // Reads what is there; waits up to ms for more.
    void read(int ms = 0)
    {
        if (ms > 0)
            process.waitForReadyRead(ms);
        // A trailing partial line stays in buffer until its newline arrives, so lines only ever
        // holds complete lines.
        buffer += process.readAll();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            lines << QString::fromUtf8(buffer.left(end));
            buffer.remove(0, end + 1);
        }
    }
    // Counts matches over every line kept since start, not only new ones. Waiting for n "listen"
    // lines therefore works even if some arrived earlier. It gives up after HangMs or once the
    // process has exited.
    bool waitForLine(const std::function<bool(const QString &)> &match, int count = 1)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(HangMs);
        for (;;) {
            read();
            int n = 0;
            for (const QString &line : lines)
                n += match(line) ? 1 : 0;
            if (n >= count)
                return true;
            if (Clock::now() > deadline || process.state() == QProcess::NotRunning)
                return false;
            // The wait for readyRead paces the loop at up to 20 ms per pass instead of spinning.
            read(20);
        }
    }
    void send(const QString &line)
    {
        // Commands are newline-terminated, and the output read at the end keeps the pipe drained.
        process.write(line.toUtf8() + '\n');
        process.waitForBytesWritten(HangMs);
        read();
    }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        // Asks politely first and kills only if the process has not finished within HangMs. The
        // final read keeps the last output, such as keldagw's shutdown lines that main prints.
        process.terminate();
        if (!process.waitForFinished(HangMs))
            process.kill();
        process.waitForFinished(HangMs);
        read();
    }
    qint64 pid() const { return process.processId(); }

    QProcess process;
    // Grows for the child's whole life. Callers filter it with their own matchers, for example for
    // "state=down" or "mqtt-stop".
    QStringList lines;

private:
    QByteArray buffer;
};

// Debian's mosquitto on a free loopback port, without persistence; a
// subscriber that falls behind a burst loses nothing to the broker's queue
// limit.
class Broker : public Child
{
public:
    bool start()
    {
        // Listening on port 0 lets the system pick a free loopback port, which is recorded and
        // released for mosquitto to bind.
        QTcpServer probe;
        if (!dir.isValid() || !probe.listen(QHostAddress::LocalHost, 0))
            return false;
        port = probe.serverPort();
        probe.close();
        QFile config(dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        // In mosquitto, max_queued_messages 0 means no queue limit. With log_type information, the
        // startup line containing " running" is printed, which start waits for.
        config.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                    "max_queued_messages 0\nlog_dest stderr\nlog_type error\nlog_type information\n"
                                    "user root\n")
                         .arg(port)
                         .toUtf8());
        config.close();
        return Child::start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config.fileName()})
               && waitForLine([](const QString &l) { return l.contains(QLatin1String(" running")); });
    }

    QTemporaryDir dir;
    quint16 port = 0;
};

// keldasim with n cards on free ports, taking commands on standard input.
class Cards : public Child
{
public:
    bool start(const QString &program, int n)
    {
        // Port 0 lets each card pick its own free port. The "--control" flag makes keldasim accept
        // the commands sent by Child::send.
        if (!Child::start(program, {QStringLiteral("-n"), QString::number(n), QStringLiteral("-p"), QStringLiteral("0"),
                                    QStringLiteral("--log"), QStringLiteral("none"), QStringLiteral("--control")}))
            return false;
        if (!waitForLine([](const QString &l) { return l.contains(QLatin1String(" listen")); }, n))
            return false;
        for (const QString &line : lines) {
            const int at = line.indexOf(QLatin1String(" port="));
            if (line.contains(QLatin1String(" listen")) && at >= 0)
                cardArguments << QStringLiteral("--card")
                              << QStringLiteral("127.0.0.1:%1").arg(line.mid(at + 6).section(QLatin1Char(' '), 0, 0));
        }
        // Each card adds two entries, so 2n entries means every card's port was found.
        return cardArguments.size() == 2 * n;
    }

    QStringList cardArguments;
};

// A libmosquitto client on its own network thread; handler gets every
// message with the time it arrived.
class Client
{
public:
    using Handler = std::function<void(const mosquitto_message *message, std::int64_t arrivedUs)>;

    explicit Client(const char *id)
    {
        // The clean session flag is set, and this is passed as userdata so that the static
        // callbacks can reach the object.
        mosq = mosquitto_new(id, true, this);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        // The callbacks run on libmosquitto's network thread, so connected and subscribed are only
        // touched under mutex.
        mosquitto_connect_callback_set(mosq, [](mosquitto *, void *self, int rc) {
            auto *c = static_cast<Client *>(self);
            std::lock_guard<std::mutex> lock(c->mutex);
            c->connected = rc == 0;
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto *, void *self, int, int, const int *) {
            auto *c = static_cast<Client *>(self);
            std::lock_guard<std::mutex> lock(c->mutex);
            ++c->subscribed;
        });
        mosquitto_publish_callback_set(mosq, [](mosquitto *, void *self, int) {
            // Counts publish completions, which for QoS 1 come after the broker's PUBACK.
            // measurePlainFlood uses the count to bound messages in flight.
            ++static_cast<Client *>(self)->acknowledged;
        });
        mosquitto_message_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *m) {
            // The arrival time is taken before the handler runs, so time spent in the handler or
            // waiting for its lock is not added to the latency.
            const std::int64_t arrived = nowUs();
            auto *c = static_cast<Client *>(self);
            if (c->handler)
                c->handler(m, arrived);
        });
    }
    ~Client()
    {
        mosquitto_disconnect(mosq);
        // Passing false waits for the network thread to end after the disconnect, rather than
        // forcing it.
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }

    bool connect(quint16 port, const std::vector<std::string> &topics)
    {
        // The keepalive is 30 s. The connection completes on the loop thread started next, and
        // only the callback's rc == 0 sets connected.
        mosquitto_connect(mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq);
        if (!waitUntil([this] {
                std::lock_guard<std::mutex> lock(mutex);
                return connected;
            }))
            return false;
        // Subscriptions use QoS 1. Success needs one SUBACK per topic, so an empty list succeeds
        // at once because 0 == 0.
        for (const std::string &t : topics)
            mosquitto_subscribe(mosq, nullptr, t.c_str(), 1);
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return subscribed == int(topics.size());
        });
    }
    int publish(const char *topic, const QByteArray &payload)
    {
        // Publishes at QoS 1, not retained, and returns libmosquitto's error code, which callers
        // do not check.
        return mosquitto_publish(mosq, nullptr, topic, payload.size(), payload.constData(), 1, false);
    }

    mosquitto *mosq;
    Handler handler;
    // Atomic because it is incremented on the network thread and read on the publishing thread
    // without the mutex.
    std::atomic<std::uint64_t> acknowledged{0};

private:
    std::mutex mutex;
    bool connected = false;
    int subscribed = 0;
};

// This is a plain text search, not a JSON parse: the first occurrence of key is used. For example,
// {"frame":17} with key "\"frame\":" gives 17, and a missing key gives -1.
std::int64_t field(const char *json, int length, const char *key)
{
    const QByteArray text(json, length);
    const int at = text.indexOf(key);
    return at < 0 ? -1 : std::strtoll(text.constData() + at + std::strlen(key), nullptr, 10);
}

// keldagw for the cards, on the broker.
bool startGateway(Child &gw, const QString &program, const Cards &cards, quint16 port)
{
    // keldagw gets every card's "--card host:port" pair plus the broker address. It is ready once
    // its text log reports "mqtt-connected".
    return gw.start(program, cards.cardArguments
                                 + QStringList{QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(port),
                                               QStringLiteral("--mqtt-id"), QStringLiteral("bench-gw"),
                                               QStringLiteral("--log"), QStringLiteral("text")})
           && gw.waitForLine([](const QString &l) { return l.contains(QLatin1String("mqtt-connected")); });
}

struct Latencies
{
    // gatewayUs holds line arrival minus the report's time_us, and plainUs holds arrival minus
    // publish time. Both are in microseconds.
    std::vector<double> gatewayUs;
    std::vector<double> plainUs;
};

// Blocks of 100 toggles of in3 (one every 10 ms) through the gateway,
// alternating with blocks of 100 plain messages at the same pace.
Latencies measureLatency(Cards &cards, Client &subscriber, Client &publisher, int blocks)
{
    std::mutex mutex;
    std::vector<std::int64_t> lineArrived, reportTimes;
    Latencies result;
    subscriber.handler = [&](const mosquitto_message *m, std::int64_t arrived) {
        std::lock_guard<std::mutex> lock(mutex);
        const char *payload = static_cast<const char *>(m->payload);
        // Retained in/3 messages are skipped, because they replay the stored state at subscribe
        // time rather than a new change.
        if (std::strcmp(m->topic, "kelda/card0/in/3") == 0 && !m->retain) {
            lineArrived.push_back(arrived);
        } else if (std::strcmp(m->topic, "kelda/card0/report") == 0) {
            // Only reports that mention in3 are kept, so that the report times pair one to one
            // with the in/3 line arrivals.
            if (QByteArray(payload, m->payloadlen).contains("\"in3\""))
                reportTimes.push_back(field(payload, m->payloadlen, "\"time_us\":"));
        } else if (std::strcmp(m->topic, "bench/plain") == 0) {
            // The plain payload is the publish time from nowUs in this process, so one clock is
            // used at both ends.
            result.plainUs.push_back(double(arrived - QByteArray(payload, m->payloadlen).toLongLong()));
        }
    };
    constexpr int PerBlock = 100;
    for (int b = 0; b < blocks; ++b) {
        std::size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = lineArrived.size();
        }
        // Asks card 0 for PerBlock / 2 = 50 periods of 20 ms on input 3, which the wait below
        // expects as 100 changes.
        cards.send(QStringLiteral("toggle 0 3 20 %1").arg(PerBlock / 2));
        // A card kept from running by a busy machine takes up its wave where
        // it should be by then: two flips in one go are no change and no
        // report. So the block ends when every flip came, or none for 500 ms.
        std::size_t seen = 0;
        auto lastChange = Clock::now();
        waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            // A flip counts only once both its line message and its report have arrived. For
            // example, 100 lines and 98 reports count as 98.
            const std::size_t n = std::min(lineArrived.size(), reportTimes.size());
            if (n != seen) {
                seen = n;
                lastChange = Clock::now();
            }
            // If no flip arrives at all, the 500 ms rule never applies and the wait runs to
            // HangMs.
            return n >= before + PerBlock || (n > before && Clock::now() - lastChange > std::chrono::milliseconds(500));
        });
        const std::size_t plainBefore = result.plainUs.size();
        for (int i = 0; i < PerBlock; ++i) {
            // The block of 100 plain messages runs at the same 10 ms spacing, so both paths see a
            // similar load.
            publisher.publish("bench/plain", QByteArray::number(qint64(nowUs())));
            QThread::msleep(10);
        }
        waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return result.plainUs.size() >= plainBefore + PerBlock;
        });
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared under the lock, so the handler is not reassigned while its captured locals are still
    // in use.
    subscriber.handler = nullptr;
    // Line arrivals and report times are paired by index across all blocks. Extra entries in the
    // longer list are dropped.
    for (std::size_t i = 0; i < std::min(lineArrived.size(), reportTimes.size()); ++i)
        result.gatewayUs.push_back(double(lineArrived[i] - reportTimes[i]));
    return result;
}

struct Flow
{
    double seconds = 0;
    std::uint64_t reports = 0; // reports delivered
    std::uint64_t lost = 0;    // frame numbers missing between reports delivered
    std::uint64_t lineChanges = 0;
    // CPU seconds per wall second, so 0.05 means 5 % of one core.
    double gatewayCpu = 0; // share of one core
    double libraryCpu = 0; // of that, libmosquitto's network thread
};

// start() sets every card going and stop() ends it; reports counted per
// card by the subscriber for the time given, losses found from the frame
// numbers, which count up by one per report (1 to 255, then 1 again).
Flow measureFlow(int count, Client &subscriber, qint64 gatewayPid, const std::function<void()> &start,
                 const std::function<void()> &stop, double seconds)
{
    std::mutex mutex;
    // A value of -1 means no frame has been seen yet for that card, so the first report sets the
    // baseline without adding any loss.
    std::vector<int> lastFrame(std::size_t(count), -1);
    std::vector<std::uint64_t> reports(std::size_t(count), 0);
    Flow flow;
    bool counting = false;
    subscriber.handler = [&](const mosquitto_message *m, std::int64_t) {
        int card = -1;
        // The card index parsed from the topic must lie in 0..count-1. Other topics, such as
        // bench/flood, are ignored.
        if (std::sscanf(m->topic, "kelda/card%d/", &card) != 1 || card < 0 || card >= count)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (std::strstr(m->topic, "/report")) {
            const int frame = int(field(static_cast<const char *>(m->payload), m->payloadlen, "\"frame\":"));
            int &last = lastFrame[std::size_t(card)];
            if (counting && last >= 1 && frame >= 1)
                flow.lost += std::uint64_t((frame - last - 1 + 255) % 255);
            last = frame;
            if (counting)
                ++reports[std::size_t(card)];
        } else if (counting && !m->retain) {
            // Every non-report topic in range that is not retained, here in/0, counts as a line
            // change.
            ++flow.lineChanges;
        }
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        counting = true;
    }
    // CPU is sampled just before start() and right after stop(), so each figure is the CPU used
    // per wall second over the toggling period.
    const double cpu0 = cpuSeconds(gatewayPid);
    const double library0 = threadCpuSeconds(gatewayPid, "mosquitto loop");
    const auto started = Clock::now();
    start();
    QThread::msleep(unsigned(seconds * 1000));
    stop();
    // wall excludes the drain below, but reports that arrive during the drain are still counted,
    // so reports / wall includes that tail.
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    flow.gatewayCpu = (cpuSeconds(gatewayPid) - cpu0) / wall;
    flow.libraryCpu = (threadCpuSeconds(gatewayPid, "mosquitto loop") - library0) / wall;
    // What is on its way still arrives.
    std::uint64_t seen = ~0ull;
    for (;;) {
        QThread::msleep(1000);
        std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t total = 0;
        for (std::uint64_t r : reports)
            total += r;
        if (total == seen)
            break;
        seen = total;
    }
    std::lock_guard<std::mutex> lock(mutex);
    subscriber.handler = nullptr;
    flow.seconds = wall;
    for (std::uint64_t r : reports)
        flow.reports += r;
    return flow;
}

// The CPU a plain libmosquitto publisher (its network thread and the
// thread that publishes) spends on perSecond QoS 1 messages, paced in
// steps of a millisecond.
double measurePlainPace(Client &publisher, int perSecond, double seconds)
{
    const qint64 self = QCoreApplication::applicationPid();
    const auto threadCpu = [] {
        // The thread-self path gives the stat of the calling thread. Its CPU is added to the
        // network threads' CPU to cover both sides of publishing.
        QFile f(QStringLiteral("/proc/thread-self/stat"));
        if (!f.open(QIODevice::ReadOnly))
            return 0.0;
        const QByteArray text = f.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() < 13 ? 0.0
                                  : double(fields[11].toULongLong() + fields[12].toULongLong()) / double(::sysconf(_SC_CLK_TCK));
    };
    // Both clients' network threads have that name; the subscriber's is idle here.
    const double network0 = threadCpuSeconds(self, "mosquitto loop");
    const double own0 = threadCpu();
    const auto started = Clock::now();
    std::uint64_t sent = 0;
    const QByteArray payload("ON");
    while (std::chrono::duration<double>(Clock::now() - started).count() < seconds) {
        // The number of messages due grows with elapsed time. For example, at 0.5 s and 12,800 per
        // second, publishing continues until sent reaches 6,400, then the loop sleeps 1 ms.
        const double due = std::chrono::duration<double>(Clock::now() - started).count() * perSecond;
        while (double(sent) < due) {
            publisher.publish("bench/pace", payload);
            ++sent;
        }
        QThread::usleep(1000);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // Combines the network threads' CPU and this thread's CPU, then divides by wall time to get a
    // share of one core.
    return (threadCpuSeconds(self, "mosquitto loop") - network0 + threadCpu() - own0) / wall;
}

struct Flood
{
    double perSecond = 0;
    std::uint64_t lost = 0;
};

// The plain publisher as fast as the broker takes it at QoS 1, at most
// 1,000 messages unacknowledged, numbered so the subscriber sees gaps.
Flood measurePlainFlood(Client &subscriber, Client &publisher, double seconds)
{
    std::mutex mutex;
    std::int64_t last = -1;
    std::uint64_t received = 0;
    Flood flood;
    subscriber.handler = [&](const mosquitto_message *m, std::int64_t) {
        if (std::strcmp(m->topic, "bench/flood") != 0)
            return;
        const std::int64_t n = QByteArray(static_cast<const char *>(m->payload), m->payloadlen).toLongLong();
        std::lock_guard<std::mutex> lock(mutex);
        // Payloads count up from 0, so a jump from 41 to 45 adds 3 lost. A repeated or lower
        // number only resets last.
        if (last >= 0 && n > last + 1)
            flood.lost += std::uint64_t(n - last - 1);
        last = n;
        ++received;
    };
    const std::uint64_t acknowledged0 = publisher.acknowledged;
    std::uint64_t sent = 0;
    const auto started = Clock::now();
    const auto end = started + std::chrono::microseconds(std::int64_t(seconds * 1e6));
    while (Clock::now() < end) {
        // Acknowledgements are compared against the count at entry, so earlier publishes do not
        // count. Once 1,000 messages are unacknowledged, the loop yields until a PUBACK arrives.
        if (sent - (publisher.acknowledged - acknowledged0) >= 1000) {
            std::this_thread::yield();
            continue;
        }
        publisher.publish("bench/flood", QByteArray::number(qulonglong(sent++)));
    }
    waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // Ends when every sent number has been received or counted as a gap. Losses after the last
        // received number cannot be detected, so then only HangMs ends the wait.
        return received + flood.lost >= sent;
    });
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    std::lock_guard<std::mutex> lock(mutex);
    subscriber.handler = nullptr;
    // The wall time includes the drain above, so perSecond counts every received message over the
    // whole time.
    flood.perSecond = double(received) / wall;
    return flood;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Ignoring SIGPIPE keeps the benchmark alive if it writes to a child whose pipe has closed.
    std::signal(SIGPIPE, SIG_IGN);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("keldagw on MQTT beside a plain libmosquitto publisher."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long the 64 cards toggle at 100 reports/s each "
                                                          "(default 60)."),
                                           QStringLiteral("SECONDS"), QStringLiteral("60"));
    const QCommandLineOption stepOption(QStringLiteral("step-seconds"),
                                        QStringLiteral("How long each step of the highest-rate search runs (default 10)."),
                                        QStringLiteral("SECONDS"), QStringLiteral("10"));
    parser.addOptions({secondsOption, stepOption});
    parser.process(app);
    const double seconds = parser.value(secondsOption).toDouble();
    const double stepSeconds = parser.value(stepOption).toDouble();
    const QString bin = QCoreApplication::applicationDirPath();
    // The KELDASIM and KELDAGW variables override the default programs, which sit next to this
    // executable.
    const QString keldasim = qEnvironmentVariable("KELDASIM", bin + QStringLiteral("/keldasim"));
    const QString keldagw = qEnvironmentVariable("KELDAGW", bin + QStringLiteral("/keldagw"));
    // libmosquitto must be initialised before any Client calls mosquitto_new.
    mosquitto_lib_init();

    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_mqtt: mosquitto did not start\n");
        return 1;
    }

    {
        Cards cards;
        Child gw;
        // Returning here also runs the destructors, which stop any child that has already started.
        if (!cards.start(keldasim, 1) || !startGateway(gw, keldagw, cards, broker.port))
            return 1;
        Client subscriber("bench-sub");
        Client publisher("bench-pub");
        // The scenarios run one after another, so each new subscriber and publisher can reuse the
        // previous client ids.
        if (!subscriber.connect(broker.port, {"kelda/card0/in/3", "kelda/card0/report", "bench/plain"})
            || !publisher.connect(broker.port, {}))
            return 1;
        constexpr int Blocks = 16;
        const Latencies l = measureLatency(cards, subscriber, publisher, Blocks);
        note("latency: a card's report reaching keldagw to a subscriber receiving in/L, QoS 1, through mosquitto "
             "on loopback; beside it a plain libmosquitto publisher to the same subscriber (16 alternating blocks "
             "of 100, one message every 10 ms)");
        print("latency_samples", double(l.gatewayUs.size()), "messages");
        printFine("latency_gateway_median", percentile(l.gatewayUs, 0.5) / 1000, "ms");
        printFine("latency_gateway_p90", percentile(l.gatewayUs, 0.9) / 1000, "ms");
        printFine("latency_gateway_p99", percentile(l.gatewayUs, 0.99) / 1000, "ms");
        printFine("latency_gateway_max", percentile(l.gatewayUs, 1.0) / 1000, "ms");
        printFine("latency_plain_median", percentile(l.plainUs, 0.5) / 1000, "ms");
        printFine("latency_plain_p99", percentile(l.plainUs, 0.99) / 1000, "ms");
        // The divisor is at least 1 µs, which avoids dividing by zero when the plain median is 0.
        printFine("latency_ratio_median", percentile(l.gatewayUs, 0.5) / std::max(1.0, percentile(l.plainUs, 0.5)), "x");
    }

    {
        constexpr int Count = 64;
        Cards cards;
        Child gw;
        if (!cards.start(keldasim, Count) || !startGateway(gw, keldagw, cards, broker.port))
            return 1;
        Client subscriber("bench-sub");
        Client publisher("bench-pub");
        if (!subscriber.connect(broker.port, {"kelda/+/report", "kelda/+/in/0", "bench/flood"})
            || !publisher.connect(broker.port, {}))
            return 1;
        // Waits one second after subscribing before any measurement starts.
        QThread::msleep(1000);
        // Input 0 of every card toggled by keldasim every 10 ms.
        const auto toggles = [&](int periodMs) {
            for (int k = 0; k < Count; ++k)
                cards.send(QStringLiteral("toggle %1 0 %2").arg(k).arg(periodMs));
        };
        const Flow flow = measureFlow(
            Count, subscriber, gw.pid(), [&] { toggles(20); }, [&] { toggles(0); }, seconds);
        note("64 cards, each toggling input 0 every 10 ms (100 reports/s), QoS 1");
        print("flow_seconds", flow.seconds, "s");
        print("flow_reports_delivered", double(flow.reports), "reports");
        print("flow_rate", double(flow.reports) / flow.seconds, "reports/s");
        print("flow_reports_lost", double(flow.lost), "reports");
        print("flow_line_changes_delivered", double(flow.lineChanges), "messages");
        print("flow_gateway_cpu", flow.gatewayCpu * 100, "% of a core");
        print("flow_gateway_cpu_libmosquitto_thread", flow.libraryCpu * 100, "% of a core");
        // Each toggle yields one report and one line message, so 2 × 64 × 100 = 12,800 messages
        // per second. The run is capped at 10 s.
        const double plainCpu = measurePlainPace(publisher, 2 * Count * 100, std::min(seconds, 10.0));
        print("plain_publisher_cpu_same_message_rate", plainCpu * 100, "% of a core");

        note("highest report rate carried without loss: 64 cards, an endless pulse train on output 0 of each "
             "(asked for through the gateway), shorter phases in steps, until a report is lost");
        double best = 0;
        // The offered rate is Count × 1000 / phaseMs. For example, 5 ms gives 64 × 1000 / 5 =
        // 12,800 reports per second. Each step uses fresh frame state in measureFlow.
        for (const int phaseMs : {10, 8, 7, 6, 5, 4}) {
            const auto requestAll = [&](const QByteArray &request) {
                for (int k = 0; k < Count; ++k)
                    publisher.publish(QStringLiteral("kelda/card%1/request").arg(k).toUtf8().constData(), request);
            };
            const Flow step = measureFlow(
                Count, subscriber, gw.pid(),
                [&] {
                    // A pulse count of 65535 keeps the train going for longer than the step, and
                    // the pulse-stop request ends it.
                    requestAll(QStringLiteral(R"({"command":"pulse","port":0,"count":65535,"on_ms":%1,"off_ms":%1,"positive":true})")
                                   .arg(phaseMs)
                                   .toUtf8());
                },
                [&] { requestAll(R"({"command":"pulse-stop","port":0})"); }, stepSeconds);
            const double rate = double(step.reports) / step.seconds;
            gw.read();
            // Counts every "state=down" line since the gateway started, so the figure adds up
            // across steps.
            const int drops = int(gw.lines.filter(QStringLiteral("state=down")).size());
            std::printf("# step: %d ms on / %d ms off, offered %.0f reports/s: delivered %.0f reports/s, lost %llu, "
                        "gateway %.0f%% of a core, card links lost so far %d\n",
                        phaseMs, phaseMs, Count * 1000.0 / phaseMs, rate, static_cast<unsigned long long>(step.lost),
                        step.gatewayCpu * 100, drops);
            // The search stops at the first step with loss, so best is the highest delivered rate
            // among the lossless steps before it.
            if (step.lost != 0)
                break;
            best = std::max(best, rate);
        }
        print("max_rate_gateway", best, "reports/s");
        // Each report also comes with one line message, so the gateway carries twice as many
        // messages as reports.
        print("max_rate_gateway_messages", 2 * best, "messages/s");
        const Flood flood = measurePlainFlood(subscriber, publisher, stepSeconds);
        print("max_rate_plain_publisher", flood.perSecond, "messages/s");
        print("max_rate_plain_lost", double(flood.lost), "messages");
        // Stopping first lets the gateway's shutdown lines land in gw.lines. For each "mqtt-stop"
        // line, the text after its first space is printed.
        gw.stop();
        for (const QString &line : gw.lines) {
            if (line.contains(QLatin1String("mqtt-stop")))
                std::printf("# keldagw: %s\n", qPrintable(line.section(QLatin1Char(' '), 1)));
        }
    }

    {
        constexpr int Count = 256;
        Cards cards;
        Child gw;
        if (!cards.start(keldasim, Count) || !startGateway(gw, keldagw, cards, broker.port))
            return 1;
        // Every card up and its lines on the broker.
        Client subscriber("bench-sub");
        std::mutex mutex;
        // Keyed by topic, so a later availability message for the same card replaces the earlier
        // state.
        std::map<std::string, bool> online;
        int lastLines = 0;
        subscriber.handler = [&](const mosquitto_message *m, std::int64_t) {
            std::lock_guard<std::mutex> lock(mutex);
            if (std::strstr(m->topic, "/availability"))
                online[m->topic] = std::strncmp(static_cast<const char *>(m->payload), "online", 6) == 0;
            else
                ++lastLines;
        };
        if (!subscriber.connect(broker.port, {"kelda/+/availability", "kelda/card255/#"}))
            return 1;
        waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            int n = 0;
            for (const auto &[topic, up] : online)
                n += up ? 1 : 0;
            // The wait is met when all 256 cards are online and at least 64 non-availability
            // messages for card255 have arrived. The result is not checked, so a timeout simply
            // lets the measurement go ahead.
            return n == Count && lastLines >= 64;
        });
        // The 2 s pause comes before sampling, and idle CPU is then measured over the next 10 s.
        // For example, 0.2 CPU seconds gives 0.2 / 10 × 100 = 2 % of a core.
        QThread::msleep(2000);
        const double cpu0 = cpuSeconds(gw.pid());
        QThread::msleep(10000);
        note("256 cards of one keldasim, all up, every line on the broker");
        printFine("rss_256_cards", memoryMiB(gw.pid(), "VmRSS:"), "MiB");
        // VmHWM is the highest RSS so far, which includes any peak during startup.
        printFine("rss_256_cards_peak", memoryMiB(gw.pid(), "VmHWM:"), "MiB");
        print("idle_cpu_256_cards", (cpuSeconds(gw.pid()) - cpu0) / 10 * 100, "% of a core");
    }
    return 0;
}
