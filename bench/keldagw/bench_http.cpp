// keldagw's web front timed against its other fronts in the same run:
// how soon a line change reaches a live-update client (the status page's
// event stream), a Modbus client polling the same line and, where keldagw
// has its MQTT front and mosquitto is installed, an MQTT subscriber; then
// 64 live-update clients watching 64 busy cards.
//
// Times are taken from the report's arrival in the gateway ("time_us" in
// the event, the host's monotonic clock, which every process here shares)
// and from the command that made the change in keldasim.

#include "bench/common/benchclient.h"
#include "bench/common/childprocess.h"
#include "shared/recording/cardreport.h"
#include "shared/eventlog/headlessprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <modbus.h>
#include <mosquitto.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// Upper bound, in milliseconds, on each wait in this file: a child's output lines, the event
// stream's snapshot and one change reaching the event stream.
constexpr int HangMs = 30000;

// Reads the decimal number right after the first place key occurs in text, or gives -1 if key is
// absent. For example, numberAfter("{\"port\":5020,...}", "\"port\":") gives 5020, because strtol
// stops at the comma. If the key is there but no digits follow, the result is 0.
long numberAfter(const std::string &text, const char *key)
{
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// The first line holding every one of parts, waited for.
std::optional<std::string> lineWith(ChildProcess &child, const std::vector<std::string> &parts)
{
    // Asks for one line that contains each part somewhere, in any order; an empty parts list
    // matches the first line. A timeout gives an empty vector, which becomes nullopt.
    const std::vector<std::string> lines = child.waitForLines(
        [&](const std::string &line) {
            return std::all_of(parts.begin(), parts.end(),
                               [&](const std::string &p) { return line.find(p) != std::string::npos; });
        },
        1, HangMs);
    return lines.empty() ? std::nullopt : std::optional<std::string>(lines.front());
}

// keldasim's cards on system-chosen ports, told in its listen lines (which
// it writes even without a log), with its commands on standard input.
struct Sim
{
    // Waits for one listen line per card. The number after " card " picks the slot and the number
    // after " port=" fills it, so the lines may arrive in any order. A line that lacks either
    // field or names a card outside 0..cards-1 is skipped, which leaves that slot 0.
    explicit Sim(const std::string &bin, int cards)
        : process(bin + "/keldasim", {"-n", std::to_string(cards), "-p", "0", "--log", "none", "--control"}, true)
        , ports(std::size_t(cards))
    {
        for (const std::string &line : process.waitForLines(
                 [](const std::string &l) { return l.find(" listen ") != std::string::npos; }, std::size_t(cards),
                 HangMs)) {
            int card = -1;
            const std::size_t at = line.find(" card ");
            const std::size_t port = line.find(" port=");
            // The format's leading space matches the space before "card", so the scan starts
            // exactly at " card ".
            if (at != std::string::npos && port != std::string::npos && std::sscanf(line.c_str() + at, " card %d", &card) == 1
                && card >= 0 && card < cards)
                ports[std::size_t(card)] = std::atoi(line.c_str() + port + 6);
        }
    }

    ChildProcess process;
    // Indexed by card number; a slot stays 0 when no listen line for that card was seen.
    std::vector<int> ports;
};

// One live-update client: its event stream undone from HTTP's chunks.
class EventStream
{
public:
    // On success fd holds a connected socket with one GET for /api/events already written, and the
    // response is read later by read(). Returns false if the connect or the write fails; after a
    // failed connect, fd stays -1.
    bool open(int port)
    {
        fd = connectTo(quint16(port));
        if (fd < 0)
            return false;
        const std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        return writeAll(fd, reinterpret_cast<const std::uint8_t *>(get.data()), get.size());
    }

    // Reads what is there; calls report(time_us, inputs) for each report
    // event. False once the stream has ended.
    template<typename Report>
    bool read(Report report)
    {
        // Takes at most 64 KiB per call; anything left in the socket wakes poll or epoll again and
        // is read on a later call.
        char buffer[65536];
        // MSG_DONTWAIT keeps the call from blocking. A return of 0 means the peer closed; EAGAIN
        // or EWOULDBLOCK means nothing has arrived yet and counts as still open. Any other error
        // reports the stream as ended.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        // Taken once per recv, so every event finished by this batch gets the same arrival time.
        const std::int64_t now = hostMonotonicUs();
        // Appends the response body, with its chunk framing removed, to events.
        unchunk(buffer, std::size_t(n));
        std::size_t end;
        // Each event ends with a blank line. scanned lets the search skip bytes already searched
        // on an earlier call.
        while ((end = events.find("\n\n", scanned)) != std::string::npos) {
            // Only the event's first line is checked. A snapshot event sets started and carries no
            // timing.
            if (events.compare(0, 16, "event: snapshot\n") == 0)
                started = true;
            if (events.compare(0, 14, "event: report\n") == 0) {
                // time_us and "in" are both searched from the front of the buffer, which holds the
                // event being handled. "in" counts only if it lies before this event's end;
                // otherwise the inputs passed on are 0.
                const long long timeUs = std::atoll(events.c_str() + events.find("\"time_us\":") + 10);
                const std::size_t in = events.find("\"in\":");
                // The callback receives the bench's arrival time first, then the gateway's time_us
                // and then the inputs word.
                report(now, std::int64_t(timeUs), in < end ? std::strtoul(events.c_str() + in + 5, nullptr, 10) : 0);
            }
            // Removes the event and its blank line, so the next event starts at offset 0 and the
            // search restarts there.
            events.erase(0, end + 2);
            scanned = 0;
        }
        // Moves the search start back one byte so a "\n\n" split across two recvs is still found.
        // For example, if one batch ends with "}\n" and the next starts with "\n", the search
        // begins at that last "\n".
        scanned = events.size() > 0 ? events.size() - 1 : 0;
        return true;
    }

    // Waits for the snapshot that starts the stream: later changes come
    // as events.
    bool waitStarted()
    {
        // Reads in 100 ms poll steps and hands every event to an empty callback, so report events
        // that come before the snapshot are dropped. Returns false if the stream ends or HangMs
        // passes first.
        const auto deadline = Clock::now() + std::chrono::milliseconds(HangMs);
        while (!started && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            if (!read([](std::int64_t, std::int64_t, unsigned long) {}))
                return false;
        }
        return started;
    }

    // Public so that callers can poll it, register it with epoll and close it.
    int fd = -1;

private:
    // Set by the first snapshot event and never cleared.
    bool started = false;

    // Works as a byte-wise state machine whose state survives between calls, so chunks may be
    // split anywhere across recvs. First comes the response head, kept only to find its blank
    // line. After it, each chunk is a hex size line ended by \n (any \r is dropped), then that
    // many data bytes for events, then two skipped bytes for the chunk's CRLF. For example,
    // "1a\r\n" followed by 26 bytes and "\r\n" gives chunkLeft 26. A size of 0 leaves chunkLeft at
    // 0, so the next line is read as another size.
    void unchunk(const char *data, std::size_t n)
    {
        for (std::size_t i = 0; i < n;) {
            if (!headDone) {
                head.append(data + i, 1);
                ++i;
                // The status line and headers are never checked; only the end of the head matters
                // here.
                headDone = head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
            } else if (chunkLeft > 0) {
                const std::size_t take = std::min(chunkLeft, n - i);
                events.append(data + i, take);
                chunkLeft -= take;
                i += take;
                if (chunkLeft == 0)
                    skipCrlf = 2;
            } else if (skipCrlf > 0) {
                --skipCrlf;
                ++i;
            } else {
                const char c = data[i++];
                if (c == '\n') {
                    // strtoul stops at the first non-hex character, so a chunk extension after ';'
                    // is ignored.
                    chunkLeft = std::strtoul(sizeLine.c_str(), nullptr, 16);
                    sizeLine.clear();
                } else if (c != '\r') {
                    sizeLine += c;
                }
            }
        }
    }

    // head holds the response head so far, sizeLine the current chunk-size digits, and events the
    // unchunked body not yet split into events.
    std::string head, sizeLine, events;
    bool headDone = false;
    // Data bytes still due in the current chunk.
    std::size_t chunkLeft = 0;
    // Bytes of a chunk's trailing CRLF still to skip.
    int skipCrlf = 0;
    // Offset in events where the next search for "\n\n" begins.
    std::size_t scanned = 0;
};

// Latencies of one front, in microseconds. One list is measured from the report's time_us in the
// gateway, the other from the moment keldasim's command was sent.
struct Stats
{
    std::vector<double> fromReportUs;
    std::vector<double> fromCommandUs;
};

// Binds a loopback TCP socket to port 0 so the kernel picks a port, reads that port back and
// closes the socket. The port number is then handed to mosquitto's configuration.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// An MQTT subscriber to the cards' report topic, on libmosquitto's thread.
class MqttWatch
{
public:
    // The callbacks run on libmosquitto's loop thread with this object as userdata, and they touch
    // the shared fields only under mutex. If start fails, the caller throws the object away and
    // builds a new one rather than calling start again.
    bool start(int port)
    {
        mosquitto_lib_init();
        client = mosquitto_new("bench-keldagw-http", true, this);
        mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *m) {
            const std::int64_t now = hostMonotonicUs();
            const std::string payload(static_cast<const char *>(m->payload), std::size_t(m->payloadlen));
            auto *watch = static_cast<MqttWatch *>(self);
            std::lock_guard<std::mutex> lock(watch->mutex);
            // An availability message sets gatewayOnline only when the payload is exactly
            // "online"; any other payload clears it.
            if (std::strcmp(m->topic, "kelda/availability") == 0) {
                watch->gatewayOnline = payload == "online";
                watch->arrived.notify_all();
                return;
            }
            // Any other message is recorded as a report, with time_us and inputs parsed by
            // numberAfter (-1 when a field is missing).
            watch->arrivals.push_back({now, numberAfter(payload, "\"time_us\":"), numberAfter(payload, "\"inputs\":")});
            watch->arrived.notify_all();
        });
        // Runs for each subscription acknowledgement. subscribed becomes true at the first one.
        mosquitto_subscribe_callback_set(client, [](mosquitto *, void *self, int, int, const int *) {
            auto *watch = static_cast<MqttWatch *>(self);
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->subscribed = true;
            watch->arrived.notify_all();
        });
        // Fails while the broker is not listening yet, which the retry loop in latency relies on.
        // The keepalive is 30 s.
        if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        // Both subscriptions use QoS 0 and go out once the loop thread is running.
        mosquitto_subscribe(client, nullptr, "kelda/card0/report", 0);
        mosquitto_subscribe(client, nullptr, "kelda/availability", 0);
        if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS)
            return false;
        // The changes timed must come after the broker has the subscription
        // and the gateway is connected (it may have dialled before the
        // broker was up, and waits a second to dial again).
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if HangMs passes without both an acknowledged subscription and an "online"
        // availability message.
        return arrived.wait_for(lock, std::chrono::milliseconds(HangMs),
                                [this] { return subscribed && gatewayOnline; });
    }
    // Disconnects before stopping the loop. mosquitto_loop_stop(client, true) ends the loop thread
    // even if the disconnect has not finished. The lib_init done in start is paired with the
    // cleanup here.
    ~MqttWatch()
    {
        if (client) {
            mosquitto_disconnect(client);
            mosquitto_loop_stop(client, true);
            mosquitto_destroy(client);
        }
        mosquitto_lib_cleanup();
    }

    // One report message. atUs is when it reached this process; timeUs and inputs are parsed from
    // the payload and are -1 when missing.
    struct Arrival
    {
        std::int64_t atUs;
        long timeUs;
        long inputs;
    };
    // The first report with these inputs after from arrivals.
    std::optional<Arrival> waitFor(long inputs, std::size_t from, std::size_t *next)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Arrival> found;
        arrived.wait_for(lock, std::chrono::milliseconds(2000), [&] {
            for (std::size_t i = from; i < arrivals.size(); ++i) {
                if (arrivals[i].inputs == inputs) {
                    found = arrivals[i];
                    *next = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Number of reports recorded so far, read under the lock.
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size();
    }

private:
    mosquitto *client = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Arrival> arrivals;
    bool subscribed = false;
    bool gatewayOnline = false;
};

// Runs the program's --help through the shell, with stderr discarded, and searches its standard
// output for option. Single quotes around the path keep spaces in it intact. Returns false if
// popen fails.
bool helpMentions(const std::string &program, const char *option)
{
    std::string command = "'" + program + "' --help 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return false;
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p))
        text += buffer;
    ::pclose(p);
    return text.find(option) != std::string::npos;
}

// One card, line 0 switched `changes` times in keldasim; each change timed
// to the event stream, to a Modbus poller and, if there, to MQTT.
void latency(const std::string &bin, int changes)
{
    // One card; its port becomes keldagw's --card.
    Sim sim(bin, 1);
    const std::vector<int> &ports = sim.ports;
    std::optional<ChildProcess> broker;
    std::optional<QTemporaryDir> brokerDir;
    int mqttPort = 0;
    const std::string mosquittoProgram = "/usr/sbin/mosquitto";
    // MQTT is timed only when keldagw's help lists --mqtt and the mosquitto binary at this path is
    // executable.
    const bool mqtt = helpMentions(bin + "/keldagw", "--mqtt") && ::access(mosquittoProgram.c_str(), X_OK) == 0;
    // Port 0 for both fronts lets the gateway choose its ports, which it then reports in its jsonl
    // listen lines.
    std::vector<std::string> gwArgs{"--card", "127.0.0.1:" + std::to_string(ports[0]), "--http", "127.0.0.1:0",
                                    "--modbus", "127.0.0.1:0", "--log", "jsonl"};
    if (mqtt) {
        // The temporary directory holds mosquitto.conf and lasts until latency returns. The config
        // sets one loopback listener on the chosen port, anonymous access, no persistence and no
        // logging.
        brokerDir.emplace();
        mqttPort = freePort();
        const QString conf = brokerDir->filePath(QStringLiteral("mosquitto.conf"));
        QFile file(conf);
        if (file.open(QIODevice::WriteOnly))
            file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n").arg(mqttPort).toUtf8());
        file.close();
        // The broker starts before keldagw so the gateway has something to dial.
        broker.emplace(mosquittoProgram, std::vector<std::string>{"-c", conf.toStdString()});
        gwArgs.insert(gwArgs.end(), {"--mqtt", "127.0.0.1:" + std::to_string(mqttPort)});
    }
    ChildProcess gw(bin + "/keldagw", gwArgs);
    // The HTTP and Modbus listen lines give the fronts' ports. The link-up line shows the card is
    // connected before any change is timed.
    const auto httpListen = lineWith(gw, {"\"event\":\"listen\"", "\"front\":\"http\""});
    const auto modbusListen = lineWith(gw, {"\"event\":\"listen\"", "\"front\":\"modbus\""});
    if (!httpListen || !modbusListen || !lineWith(gw, {"\"event\":\"link\"", "\"state\":\"up\""})) {
        note("keldagw did not start");
        return;
    }
    EventStream stream;
    if (!stream.open(int(numberAfter(*httpListen, "\"port\":"))) || !stream.waitStarted()) {
        note("no event stream");
        return;
    }
    std::optional<MqttWatch> watch;
    if (mqtt) {
        watch.emplace();
        // The broker may still be starting.
        for (int i = 0; i < 100 && !watch->start(mqttPort); ++i) {
            watch.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            watch.emplace();
        }
    }

    // The Modbus poller: discrete input 0 of unit 1, read back to back.
    std::atomic<bool> stop{false};
    std::mutex pollMutex;
    // Each entry is a time and a level; the poller appends one whenever the level it reads
    // changes.
    std::vector<std::pair<std::int64_t, int>> seen; // when a new level was read
    // If the connect fails, the thread ends and no Modbus figures are collected. A failed read is
    // retried at once, with no pause.
    std::thread poller([&] {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", int(numberAfter(*modbusListen, "\"port\":")));
        modbus_set_slave(ctx, 1);
        if (modbus_connect(ctx) != 0)
            return;
        // Starts at -1 so the first successful read is always recorded.
        int last = -1;
        while (!stop) {
            std::uint8_t bit = 0;
            if (modbus_read_input_bits(ctx, 0, 1, &bit) != 1)
                continue;
            if (bit != last) {
                std::lock_guard<std::mutex> lock(pollMutex);
                seen.push_back({hostMonotonicUs(), bit});
                last = bit;
            }
        }
        modbus_close(ctx);
        modbus_free(ctx);
    });

    Stats http, modbus, mq;
    // Index into the watcher's arrivals just past the last report matched, so each change looks
    // only at newer reports.
    std::size_t mqttFrom = 0;
    int level = 0;
    for (int i = 0; i < changes; ++i) {
        level ^= 1;
        // Taken before the send, so the times from the command include keldasim's own handling.
        const std::int64_t commandUs = hostMonotonicUs();
        sim.process.send("input 0 0 " + std::to_string(level));
        // The event stream's report with the new level.
        std::int64_t reportUs = -1, eventUs = -1;
        const auto deadline = Clock::now() + std::chrono::milliseconds(HangMs);
        while (eventUs < 0 && Clock::now() < deadline) {
            pollfd p{stream.fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            // Takes the first report whose bit 0 equals the new level; reports still showing the
            // old level are passed over. eventUs is the bench's arrival time and reportUs is the
            // gateway's time_us.
            stream.read([&](std::int64_t at, std::int64_t timeUs, unsigned long inputs) {
                if (eventUs < 0 && int(inputs & 1u) == level) {
                    eventUs = at;
                    reportUs = timeUs;
                }
            });
        }
        // A lost change ends the loop; the figures printed come from the changes timed before it.
        if (eventUs < 0) {
            note("change " + std::to_string(i) + " never reached the event stream");
            break;
        }
        http.fromReportUs.push_back(double(eventUs - reportUs));
        http.fromCommandUs.push_back(double(eventUs - commandUs));
        // The poller's first read of the new level.
        for (;;) {
            std::unique_lock<std::mutex> lock(pollMutex);
            // Only readings taken at or after the command count. The list is cleared after a
            // match, so the next change searches a fresh list. If nothing matches before the event
            // stream's deadline, this change gets no Modbus figure.
            const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto &s) { return s.second == level && s.first >= commandUs; });
            if (it != seen.end()) {
                modbus.fromReportUs.push_back(double(it->first - reportUs));
                modbus.fromCommandUs.push_back(double(it->first - commandUs));
                seen.clear();
                break;
            }
            lock.unlock();
            if (Clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (watch) {
            // Waits up to 2 s. A change that is missed here simply has no MQTT figure.
            if (const auto a = watch->waitFor(level, mqttFrom, &mqttFrom)) {
                mq.fromReportUs.push_back(double(a->atUs - reportUs));
                mq.fromCommandUs.push_back(double(a->atUs - commandUs));
            }
        }
        // Changes now and then, 50 a second: the card samples its inputs,
        // and a busy gateway is timed below.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The poller is stopped and joined before the figures are read.
    stop = true;
    poller.join();

    // Counts only changes that reached the event stream; the Modbus and MQTT lists may be shorter.
    const std::string changesTimed = std::to_string(http.fromReportUs.size());
    note(changesTimed + " changes of one input, 50 a second; from the report's arrival in the gateway (time_us), "
                        "and from keldasim's command");
    // percentile works in microseconds; dividing by 1000 gives milliseconds.
    printFine("http_event_median", percentile(http.fromReportUs, 0.5) / 1000, "ms");
    printFine("http_event_p99", percentile(http.fromReportUs, 0.99) / 1000, "ms");
    printFine("http_event_from_command_median", percentile(http.fromCommandUs, 0.5) / 1000, "ms");
    printFine("modbus_poll_median", percentile(modbus.fromReportUs, 0.5) / 1000, "ms");
    printFine("modbus_poll_p99", percentile(modbus.fromReportUs, 0.99) / 1000, "ms");
    printFine("modbus_poll_from_command_median", percentile(modbus.fromCommandUs, 0.5) / 1000, "ms");
    if (watch) {
        printFine("mqtt_report_median", percentile(mq.fromReportUs, 0.5) / 1000, "ms");
        printFine("mqtt_report_p99", percentile(mq.fromReportUs, 0.99) / 1000, "ms");
        printFine("mqtt_report_from_command_median", percentile(mq.fromCommandUs, 0.5) / 1000, "ms");
        printFine("mqtt_reports_heard", double(mq.fromReportUs.size()), "");
    } else {
        note("no MQTT: keldagw has no --mqtt or mosquitto is not installed");
    }
}

// cards cards of one keldasim, each toggling an input for 100 reports/s,
// watched by clients live-update clients for seconds.
void load(const std::string &bin, int cards, int clients, int seconds)
{
    // Every card's port becomes its own --card argument to one gateway.
    Sim sim(bin, cards);
    std::vector<std::string> gwArgs{"--http", "127.0.0.1:0", "--log", "jsonl"};
    for (int port : sim.ports)
        gwArgs.insert(gwArgs.end(), {"--card", "127.0.0.1:" + std::to_string(port)});
    ChildProcess gw(bin + "/keldagw", gwArgs);
    const auto listen = lineWith(gw, {"\"event\":\"listen\"", "\"front\":\"http\""});
    // The waits run in order: the HTTP listen line, then ready, then one link-up line per card.
    // The comma after the card number keeps card 1 from matching card 10.
    const auto ready = lineWith(gw, {"\"event\":\"ready\""});
    for (int k = 0; k < cards && listen; ++k) {
        if (!lineWith(gw, {"\"event\":\"link\"", "\"card\":" + std::to_string(k) + ",", "\"state\":\"up\""})) {
            note("card " + std::to_string(k) + " never linked");
            return;
        }
    }
    if (!listen || !ready) {
        note("keldagw did not start");
        return;
    }
    const int port = int(numberAfter(*listen, "\"port\":"));
    // Each client's index is stored in its epoll data, so a ready event leads straight back to its
    // stream. The snapshot is not waited for here; anything read before measuring is dropped.
    std::vector<EventStream> streams(static_cast<std::size_t>(clients));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int c = 0; c < clients; ++c) {
        if (!streams[std::size_t(c)].open(port)) {
            note("a live-update client could not connect");
            return;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = std::uint32_t(c);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, streams[std::size_t(c)].fd, &e);
    }
    for (int k = 0; k < cards; ++k)
        sim.process.send("toggle " + std::to_string(k) + " 0 20"); // 50 Hz: 100 changes/s

    // Lag of every report event at each client, in 0.1 ms steps up to 10 s.
    std::vector<std::uint64_t> lagHistogram(100001);
    std::vector<double> worstLagMs(static_cast<std::size_t>(clients));
    std::vector<std::uint64_t> received(static_cast<std::size_t>(clients));
    bool measuring = false;
    int closed = 0;
    // Waits up to 50 ms at a time for as many as 64 ready clients. Because epoll is
    // level-triggered, a stream with more than 64 KiB waiting shows up as ready again. A stream
    // that ends is counted and removed from epoll.
    const auto runFor = [&](double span) {
        const auto end = Clock::now() + std::chrono::duration<double>(span);
        epoll_event ready[64];
        while (Clock::now() < end) {
            const int n = ::epoll_wait(epoll, ready, 64, 50);
            for (int i = 0; i < n; ++i) {
                const std::size_t c = ready[i].data.u32;
                const bool open = streams[c].read([&](std::int64_t at, std::int64_t timeUs, unsigned long) {
                    if (!measuring)
                        return;
                    const double lagMs = double(at - timeUs) / 1000;
                    lagHistogram[std::min<std::size_t>(lagHistogram.size() - 1, std::size_t(std::max(0.0, lagMs * 10)))]++;
                    worstLagMs[c] = std::max(worstLagMs[c], lagMs);
                    ++received[c];
                });
                if (!open) {
                    ++closed;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, streams[c].fd, nullptr);
                }
            }
        }
    };
    // For 2 s, events are read and dropped so that snapshots and the initial backlog drain before
    // anything is measured.
    runFor(2); // settle
    measuring = true;
    // The gateway's and keldasim's CPU come from processCpuSeconds; the bench's own CPU comes from
    // getrusage.
    const double gwBefore = processCpuSeconds(gw.pid), simBefore = processCpuSeconds(sim.process.pid);
    rusage selfBefore{};
    ::getrusage(RUSAGE_SELF, &selfBefore);
    const auto started = Clock::now();
    runFor(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    rusage selfAfter{};
    ::getrusage(RUSAGE_SELF, &selfAfter);
    // Adds user and system CPU time, in seconds.
    const auto cpu = [](const rusage &r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };

    std::uint64_t total = 0;
    for (std::uint64_t r : received)
        total += r;
    // Walks the histogram cumulatively. Each step is the upper edge, in 0.1 ms units, of the first
    // bin where the count reaches half, or 99%, of all events. For example, with 1000 events of
    // which 400 are in bin 0 and 300 in bin 1, p50Step becomes 2, printed as 0.2 ms. With no
    // events, both steps become 1.
    std::uint64_t seen = 0, p99Step = 0, p50Step = 0;
    for (std::size_t s = 0; s < lagHistogram.size(); ++s) {
        seen += lagHistogram[s];
        if (!p50Step && seen * 2 >= total)
            p50Step = s + 1;
        if (!p99Step && seen * 100 >= total * 99) {
            p99Step = s + 1;
            break;
        }
    }
    // The run with no clients uses the idle_load_ prefix and prints only the gateway's and
    // keldasim's CPU.
    const std::string prefix = clients ? "load_" : "idle_load_";
    const std::string what = std::to_string(clients) + " live-update clients, " + std::to_string(cards)
                             + " cards of one keldasim, each toggling an input 100 times a second, for "
                             + std::to_string(seconds) + " s";
    note(what);
    if (!clients) {
        printFine((prefix + "gateway_cpu").c_str(), (processCpuSeconds(gw.pid) - gwBefore) / wall * 100, "% of a core");
        printFine((prefix + "keldasim_cpu").c_str(), (processCpuSeconds(sim.process.pid) - simBefore) / wall * 100, "% of a core");
        ::close(epoll);
        return;
    }
    // Reports each client received per second of measured wall time, averaged over the clients.
    printFine("load_reports_per_second_per_client", clients ? double(total) / double(clients) / wall : 0, "reports/s");
    printFine("load_gateway_cpu", (processCpuSeconds(gw.pid) - gwBefore) / wall * 100, "% of a core");
    printFine("load_keldasim_cpu", (processCpuSeconds(sim.process.pid) - simBefore) / wall * 100, "% of a core");
    printFine("load_bench_cpu", (cpu(selfAfter) - cpu(selfBefore)) / wall * 100, "% of a core");
    printFine("load_client_lag_median", double(p50Step) / 10, "ms");
    printFine("load_client_lag_p99", double(p99Step) / 10, "ms");
    printFine("load_client_lag_worst", clients ? *std::max_element(worstLagMs.begin(), worstLagMs.end()) : 0, "ms");
    printFine("load_clients_closed", double(closed), "");
    ::close(epoll);
    for (EventStream &s : streams)
        ::close(s.fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
    // bench.
    std::signal(SIGPIPE, SIG_IGN);
    // Raises the open-file limit so that all the sockets of the load run can be opened.
    raiseFileLimit();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("keldagw's web front beside its Modbus (and MQTT) front."));
    const QCommandLineOption changesOption(QStringLiteral("changes"), QStringLiteral("Line changes timed (default 500)."),
                                           QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Length of the load run (default 10)."),
                                           QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption cardsOption(QStringLiteral("cards"), QStringLiteral("Busy cards (default 64)."),
                                         QStringLiteral("N"), QStringLiteral("64"));
    const QCommandLineOption clientsOption(QStringLiteral("clients"), QStringLiteral("Live-update clients (default 64)."),
                                           QStringLiteral("N"), QStringLiteral("64"));
    parser.addOptions({changesOption, secondsOption, cardsOption, clientsOption});
    parser.addHelpOption();
    parser.process(app);
    // keldagw and keldasim are looked for in the same directory as this program.
    const std::string bin = QCoreApplication::applicationDirPath().toStdString();
    // Runs the latency run first, then the load run with clients, then the same load with none.
    latency(bin, parser.value(changesOption).toInt());
    load(bin, parser.value(cardsOption).toInt(), parser.value(clientsOption).toInt(), parser.value(secondsOption).toInt());
    // The same gateway with nobody watching: what the cards and the hub cost alone.
    load(bin, parser.value(cardsOption).toInt(), 0, parser.value(secondsOption).toInt());
    return 0;
}
