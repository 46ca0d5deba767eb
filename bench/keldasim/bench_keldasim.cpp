// keldasim, the many-card virtual board, run as a child process and timed
// over loopback TCP, side by side with a libmodbus TCP server and with one
// BoardSim_Net engine (TcpServer and the engine) in this program.

#include "bench/common/benchclient.h"
#include "bench/common/benchservers.h"
#include "bench/common/childprocess.h"
#include "shared/eventlog/headlessprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// One keldasim with its cards on system-chosen ports, read from the listen
// lines it prints on start.
class SimProcess
{
public:
    // Starts keldasim with `-n cards -p 0 --log log`, sends its stdout into a pipe, and reads
    // lines until each card has printed a listen line. If pipe2 fails the constructor returns at
    // once: pid stays -1, ports stays empty and ok stays false. Callers must check ok before using
    // ports.
    SimProcess(const std::string &program, int cards, const char *log = "none")
    {
        // out[0] is the read end and out[1] the write end. O_CLOEXEC keeps both ends out of the
        // exec'd program. dup2 does not carry that flag over, so the child's new stdout stays
        // open.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string count = std::to_string(cards);
        // Only the child sees pid 0. If execl fails, the child leaves with status 127 and never
        // returns into this code.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(program.c_str(), "keldasim", "-n", count.c_str(), "-p", "0", "--log", log, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed just before. Because of that, fgets returns
        // null once keldasim exits or closes stdout, and the loop below ends instead of waiting
        // forever.
        stream = ::fdopen(out[0], "r");
        // Indexed by card number. A card whose listen line never came keeps port 0.
        ports.assign(std::size_t(cards), 0);
        char line[512];
        int seen = 0;
        // Ends after `cards` accepted lines, or at end of stream when keldasim exits early.
        while (seen < cards && std::fgets(line, sizeof line, stream)) {
            int card = -1;
            // A text line ("... card 3 listen ... port=8091 ...") or a JSON one.
            const bool json = line[0] == '{';
            // Both markers are searched with a leading space or quotes so that words containing
            // "card" or "port" do not match.
            const char *at = std::strstr(line, json ? "\"card\":" : " card ");
            const char *port = std::strstr(line, json ? "\"port\":" : " port=");
            // A line counts only if it has the listen marker, both the card and port markers, and
            // a card number in [0, cards). Any other output is skipped.
            if (!std::strstr(line, json ? "\"listen\"" : " listen") || !at || !port
                || std::sscanf(at, json ? "\"card\":%d" : " card %d", &card) != 1 || card < 0 || card >= cards)
                continue;
            // The offsets skip the marker itself. For a text line, 6 is the length of " port=", so
            // " port=8091" gives atoi("8091") = 8091. For a JSON line, 7 skips "\"port\":".
            ports[std::size_t(card)] = quint16(std::atoi(port + (json ? 7 : 6)));
            ++seen;
        }
        // Anything printed later is read and dropped, so that keldasim
        // never blocks on a full pipe.
        drain = std::thread([this] {
            char rest[4096];
            while (std::fgets(rest, sizeof rest, stream)) {
            }
        });
        // ok is false if keldasim ended before all cards reported. Any listen lines already read
        // stay in ports.
        ok = seen == cards;
    }

    // The order matters. SIGTERM and waitpid end keldasim, which closes the pipe, so the drain
    // thread's fgets returns null and join can finish. Joining first would block for as long as
    // keldasim runs. Closing stream first would pull it out from under the drain thread.
    ~SimProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (drain.joinable())
            drain.join();
        if (stream)
            std::fclose(stream);
    }

    // CPU time of the child as processCpuSeconds reports it for pid. main takes differences of two
    // calls.
    double cpuSeconds() const { return processCpuSeconds(pid); }

    pid_t pid = -1;
    bool ok = false;
    std::vector<quint16> ports;

private:
    FILE *stream = nullptr;
    std::thread drain;
};

// Wall time in seconds as a double, so that sub-second spans and deadlines compare directly.
double elapsedSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double maximum(const std::vector<double> &values)
{
    // Returns 0 for no values, so a figure printed from an empty set shows 0 instead of
    // dereferencing an empty range.
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The pipelined rate of one engine: a window of requests in flight, repeated.
std::vector<double> pipelinedRates(quint16 port, int window, int *lost)
{
    // Left empty if the connection fails, so the caller's median sees no repeats.
    std::vector<double> rates;
    const int fd = connectTo(port);
    if (fd < 0)
        return rates;
    // 500 round trips warm the connection first; their figures are dropped.
    measureLatency(fd, keldaProtocol(), 500);
    // One rate per repeat on the same connection. Losses are added to the caller's counter, so
    // main starts engineLost at 0.
    for (int r = 0; r < Repeats; ++r) {
        const Throughput t = measurePipelined(fd, keldaProtocol(), PipelinedRequests, window);
        rates.push_back(t.perSecond);
        *lost += t.lost;
    }
    ::close(fd);
    return rates;
}

struct Aggregate
{
    // One combined rate per repeat, in replies per second.
    std::vector<double> rates;
    // Summed over every card and every repeat.
    int lost = 0;
};

// One client a card, all pipelined at once: the requests answered by all
// cards together over the time until the last client is done.
Aggregate aggregatePipelined(const std::vector<quint16> &ports, int window)
{
    Aggregate result;
    std::vector<int> fds;
    for (quint16 port : ports) {
        // A failed connection keeps its -1 slot, so fds[i] always belongs to ports[i], and the
        // loop below can charge that card a full loss.
        fds.push_back(connectTo(port));
        if (fds.back() >= 0)
            measureLatency(fds.back(), keldaProtocol(), 500);
    }
    for (int r = 0; r < Repeats; ++r) {
        std::vector<Throughput> each(fds.size());
        std::vector<std::thread> clients;
        // The clock starts before the threads are created and stops after the last join. Thread
        // start-up and the slowest card are therefore both inside the span.
        const auto started = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i)
            clients.emplace_back([&, i] {
                if (fds[i] >= 0)
                    each[i] = measurePipelined(fds[i], keldaProtocol(), PipelinedRequests, window);
            });
        for (auto &c : clients)
            c.join();
        // Rate = all replies / span. For example, 16 clients that each receive 10000 replies
        // within 0.5 s give 160000 / 0.5 = 320000/s.
        const double seconds = elapsedSince(started);
        int received = 0;
        for (std::size_t i = 0; i < each.size(); ++i) {
            received += each[i].received;
            // A card that never connected counts as PipelinedRequests lost in each repeat.
            result.lost += fds[i] >= 0 ? each[i].lost : PipelinedRequests;
        }
        std::fprintf(stderr, "%zu cards pipelined, repeat %d: %.0f/s\n", fds.size(), r, received / seconds);
        result.rates.push_back(received / seconds);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return result;
}

struct PulseFigures
{
    // Phase lengths of every card pooled together, in milliseconds.
    std::vector<double> phasesMs;
    std::vector<double> gapsMs; // the longest gap between reports, per card
    int heartbeats = 0;
    // Counts only clients that connected but measured no phase. A client that failed to connect
    // returns before the merge and is not counted.
    int cardsWithoutEdges = 0;
};

// Every card runs eight endless 5 ms / 5 ms trains on lines 0 to 7; one
// client per card notes when the reports of each line's edges arrive. The
// phase lengths come from consecutive edges of the same line.
PulseFigures measurePulses(const std::vector<quint16> &ports, int phaseMs, double seconds)
{
    PulseFigures result;
    // Guards result. Each thread takes it once, at the end, to merge its own locals.
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (quint16 port : ports)
        clients.emplace_back([&, port] {
            const int fd = connectTo(port);
            if (fd < 0)
                return;
            // A warm connection, as in bench_net: a fresh one is
            // acknowledged at once and hides held-back replies.
            measureLatency(fd, keldaProtocol(), 200);
            // Set up on all channels with an endless count, equal positive and negative phase
            // lengths, and nonce 0x00.
            const BoardRequest::Wire setup =
                BoardRequest(BoardCommand::PulserSetup, PulseSelector::AllChannels | PulseSelector::Positive)
                    .put16(RequestField::PulseCount, EndlessPulses)
                    .put16(RequestField::PulsePositiveMs, std::uint16_t(phaseMs))
                    .put16(RequestField::PulseNegativeMs, std::uint16_t(phaseMs))
                    .put16(RequestField::PulseFirstMs, 0)
                    .wire(0x00);
            writeAll(fd, setup.data(), FrameSize);
            const auto start = Clock::now();
            std::vector<double> phases;
            // Per line, the time in ms since start of its last seen edge; -1 until the first edge.
            std::array<double, CardGeometry::PulseChannels> lastEdge;
            lastEdge.fill(-1);
            // -1 until the first state reply. That reply only sets the baseline, so no edge is
            // counted against an unknown earlier state.
            int lastByte = -1;
            double lastReport = 0, longestGap = 0;
            int heartbeats = 0;
            std::uint8_t reply[ReplyWireSize];
            // Stops at `seconds`, or as soon as no reply arrives within 1000 ms.
            while (elapsedSince(start) < seconds && readReply(fd, reply, ReplyWireSize, 1000)) {
                const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // lastReport starts at 0, so the first gap is the wait from start to the first
                // reply.
                longestGap = std::max(longestGap, at - lastReport);
                lastReport = at;
                // Status and fields are read only after unscrambling; the gap is already taken
                // from arrival time.
                UnscrambleReply(reply);
                const std::uint8_t status = reply[ReplyField::Status];
                if (status == ReplyStatus::Heartbeat) {
                    ++heartbeats;
                    continue;
                }
                // Replies with PulseReportBit set or a nonzero Param are skipped. Only the others
                // carry the output word read below.
                if ((status & ReplyStatus::PulseReportBit) || reply[ReplyField::Param] != 0)
                    continue;
                // Byte 3 of the output word holds one bit per line, bit n for line n, as the loop
                // below reads it.
                const int byte = reply[ReplyField::OutputWord + 3];
                for (int line = 0; lastByte >= 0 && line < CardGeometry::PulseChannels; ++line) {
                    if (((byte ^ lastByte) >> line & 1) == 0)
                        continue;
                    // The first edge of a line only records its time; each later edge gives one
                    // phase.
                    if (lastEdge[std::size_t(line)] >= 0)
                        phases.push_back(at - lastEdge[std::size_t(line)]);
                    lastEdge[std::size_t(line)] = at;
                }
                lastByte = byte;
            }
            // Stops the trains before closing, sent with nonce 0x01.
            const BoardRequest::Wire stop = BoardRequest(BoardCommand::StopAll).wire(0x01);
            writeAll(fd, stop.data(), FrameSize);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            result.phasesMs.insert(result.phasesMs.end(), phases.begin(), phases.end());
            result.gapsMs.push_back(longestGap);
            result.heartbeats += heartbeats;
            if (phases.empty())
                ++result.cardsWithoutEdges;
        });
    for (auto &c : clients)
        c.join();
    return result;
}

struct Crowd
{
    // Time of the last answer, since it is rewritten at each one; stays 0 if nobody is answered.
    double seconds = 0;
    int answered = 0;
    int failed = 0;
};

// Connections opened all at once to one card, each sending one request as
// soon as it is connected. A card's replies go to all of its clients, so a
// client counts as answered at the first accepted reply carrying its own
// nonce (nonces repeat every 256 clients).
Crowd measureCrowd(quint16 port, int count)
{
    // sent selects the poll event: POLLOUT until the request is out, then POLLIN. buffer and got
    // gather one reply across partial reads.
    struct Peer
    {
        int fd = -1;
        bool sent = false;
        bool done = false;
        std::uint8_t buffer[ReplyWireSize];
        std::size_t got = 0;
    };
    Crowd result;
    std::vector<Peer> peers(static_cast<std::size_t>(count));
    const auto started = Clock::now();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto &p : peers) {
        // Non-blocking, so connect returns EINPROGRESS and all connections are pending together.
        // Completion shows up as POLLOUT.
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (p.fd < 0
            || (::connect(p.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
            p.done = true;
            ++result.failed;
        }
    }
    // Peers neither answered nor failed. Each later transition to done decrements it exactly once.
    int open = count - result.failed;
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    // The whole crowd gets at most 10 s, counted from before the first socket.
    while (open > 0 && elapsedSince(started) < 10) {
        polled.clear();
        which.clear();
        // The poll set is rebuilt each pass from the peers still open. which maps a poll slot back
        // to its peer index.
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (peers[i].done)
                continue;
            polled.push_back({peers[i].fd, short(peers[i].sent ? POLLIN : POLLOUT), 0});
            which.push_back(i);
        }
        // The 100 ms timeout lets the 10 s deadline be checked even when nothing happens.
        if (::poll(polled.data(), nfds_t(polled.size()), 100) <= 0)
            continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            Peer &p = peers[which[k]];
            // The nonce is the peer index cut to 8 bits, so peer 300 sends 44.
            const std::uint8_t nonce = std::uint8_t(which[k]);
            // An error or hangup fails the peer whether or not its request was sent.
            if (polled[k].revents & (POLLERR | POLLHUP)) {
                p.done = true;
                ++result.failed;
                --open;
            } else if (!p.sent && (polled[k].revents & POLLOUT)) {
                const BoardRequest::Wire frame = BoardRequest(BoardCommand::ReportState).wire(nonce);
                // A short send counts as a failure, the same as an error.
                p.sent = ::send(p.fd, frame.data(), FrameSize, MSG_NOSIGNAL) == ssize_t(FrameSize);
                if (!p.sent) {
                    p.done = true;
                    ++result.failed;
                    --open;
                }
            } else if (polled[k].revents & POLLIN) {
                ssize_t n;
                // Reads until recv would block (-1), the card closes (0), or this peer is
                // answered.
                while (!p.done && (n = ::recv(p.fd, p.buffer + p.got, ReplyWireSize - p.got, 0)) > 0) {
                    p.got += std::size_t(n);
                    if (p.got < ReplyWireSize)
                        continue;
                    // got goes back to 0 for each whole reply, so the next one is gathered from
                    // the start of buffer.
                    p.got = 0;
                    BoardReply r;
                    std::memcpy(r.bytes, p.buffer, FrameSize);
                    UnscrambleReply(r.bytes);
                    // Replies meant for other clients, other statuses, or a bad header are
                    // dropped, and the peer keeps waiting.
                    if (ReplyHeaderMatches(r.bytes) && r.status() == ReplyStatus::Accepted && r.requestNonce() == nonce) {
                        p.done = true;
                        ++result.answered;
                        --open;
                        result.seconds = elapsedSince(started);
                    }
                }
            }
        }
    }
    for (auto &p : peers)
        if (p.fd >= 0)
            ::close(p.fd);
    // Peers still open at the deadline count as failed, so answered + failed equals count.
    result.failed += open;
    return result;
}

struct BusyP99
{
    double medianOfP99Us = 0;
    double worstP99Us = 0;
    int lost = 0;
};

// Every busy client at once, one request in flight each.
BusyP99 busyRound(const std::vector<int> &fds, int requests)
{
    // Each thread writes only its own slot; results are read after all joins.
    std::vector<Latency> each(fds.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < fds.size(); ++i)
        clients.emplace_back([&, i] { each[i] = measureLatency(fds[i], keldaProtocol(), requests); });
    for (auto &c : clients)
        c.join();
    BusyP99 result;
    std::vector<double> p99s;
    for (const Latency &l : each) {
        p99s.push_back(l.p99Us);
        result.lost += l.lost;
    }
    // Median and maximum of the per-client p99s of this one round.
    result.medianOfP99Us = median(p99s);
    result.worstP99Us = maximum(p99s);
    return result;
}

// A client of its own card in the same keldasim that keeps sending requests
// and never reads an answer; when keldasim drops it, it connects again.
class StuckClient
{
public:
    // The thread starts in the initializer. It reads stopping, dropped and sent, and all three are
    // declared before thread, so they are built before run begins.
    explicit StuckClient(quint16 port)
        : thread([this, port] { run(port); })
    {
    }
    // run checks stopping on each pass, so join returns within one 100 us sleep or one connect.
    ~StuckClient()
    {
        stopping = true;
        thread.join();
    }
    std::atomic<int> dropped{0};
    std::atomic<long> sent{0};

private:
    void run(quint16 port)
    {
        while (!stopping) {
            const int fd = connectTo(port);
            // A failed connect ends the thread for good; there are no further attempts.
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // Wraps from 255 to 0 as it is 8 bits.
            std::uint8_t nonce = 0;
            while (!stopping) {
                const BoardRequest::Wire frame = BoardRequest(BoardCommand::ReportState).wire(nonce++);
                const ssize_t n = ::send(fd, frame.data(), FrameSize, MSG_NOSIGNAL);
                // Any other error, such as a reset from keldasim, counts one drop and leads to a
                // new connection.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ++dropped;
                    break;
                }
                if (n > 0)
                    ++sent;
                // At most ten thousand requests a second: a steady flow of
                // answers nobody takes.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stopping{false};
    std::thread thread;
};

struct Soak
{
    // Requests written and replies accepted, summed over all clients.
    long sent = 0;
    long answered = 0;
    double rssStartMiB = 0, rssMiddleMiB = 0, rssEndMiB = 0;
    // Span of the sending phase only. The final wait for outstanding replies is not included.
    double seconds = 0;
};

// One client a card, each keeping a window of requests in flight for the
// whole span; then every request still out is waited for. keldasim's RSS is
// taken after the warm-up, halfway and at the end.
Soak soak(const SimProcess &sim, double seconds, int window)
{
    Soak result;
    std::vector<int> fds;
    for (quint16 port : sim.ports) {
        fds.push_back(connectTo(port));
        // Warmed with 500 round trips, as in the other figures.
        if (fds.back() >= 0)
            measureLatency(fds.back(), keldaProtocol(), 500);
    }
    // Shared by every client thread, hence atomic.
    std::atomic<long> sent{0}, answered{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;
    const Protocol protocol = keldaProtocol();
    for (int fd : fds) {
        clients.emplace_back([&, fd] {
            if (fd < 0)
                return;
            std::uint8_t request[FrameSize], reply[ReplyWireSize];
            int out = 0, index = 0;
            // Each request gets the next index. Returns false on a write failure, which also ends
            // the client.
            auto sendOne = [&] {
                protocol.makeRequest(index++, request);
                if (!writeAll(fd, request, FrameSize))
                    return false;
                ++out;
                ++sent;
                return true;
            };
            // Fills the window before reading anything.
            while (out < window && sendOne()) {
            }
            // A reply not come within two seconds counts as lost.
            while (out > 0 && readReply(fd, reply, ReplyWireSize, 2000)) {
                // Replies that protocol.answers rejects do not free a slot.
                if (protocol.answers(reply) < 0)
                    continue;
                --out;
                ++answered;
                if (!stopping && !sendOne())
                    break;
            }
        });
    }
    // The clock starts after all threads are launched.
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.rssStartMiB = residentMiB(sim.pid);
    // The RSS samples fall at 1 s, seconds/2 and seconds. With 300 s that is 1 s, then 149 s more,
    // then 150 s more. For seconds below 2 the middle sleep would be negative, which is one reason
    // main requires at least 4.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2 - 1));
    result.rssMiddleMiB = residentMiB(sim.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    result.rssEndMiB = residentMiB(sim.pid);
    stopping = true;
    // Taken before the joins, so the replies gathered while draining are divided by the sending
    // span alone in soak_rate.
    result.seconds = elapsedSince(started);
    for (auto &c : clients)
        c.join();
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    result.sent = sent;
    // main reports sent - answered as lost.
    result.answered = answered;
    return result;
}

struct Stall
{
    int roundTrips = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// 8 MiB of requests written into card 0 at once, its replies taken as they
// come, while card 1's client makes one round trip after another for the
// first two seconds: how long card 1 waits while card 0 works off the burst.
Stall measureStall(const std::string &program, const char *log)
{
    // Number of whole frames in 8 MiB. With a 16-byte frame this would be 524288.
    constexpr int Frames = 8 * 1024 * 1024 / int(FrameSize);
    Stall result;
    // A fresh two-card keldasim for each log format.
    SimProcess sim(program, 2, log);
    if (!sim.ok)
        return result;
    // Card 1 carries the timed round trips; card 0 receives the burst.
    const int quiet = connectTo(sim.ports[1]);
    const int loud = connectTo(sim.ports[0]);
    if (quiet < 0 || loud < 0)
        return result;
    // Only the quiet connection is warmed. The loud one sees nothing before its burst.
    measureLatency(quiet, keldaProtocol(), 200);
    std::atomic<bool> stopping{false};
    // Reads and drops card 0's replies, so card 0 does not stop on a full socket. Stops on
    // stopping, on end of stream or on a read error.
    std::thread drain([&] {
        std::vector<char> buffer(1 << 16);
        while (!stopping) {
            pollfd ready{loud, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0 && ::recv(loud, buffer.data(), buffer.size(), 0) <= 0)
                break;
        }
    });
    // Builds the whole burst in memory, then writes it in one writeAll. That call may block until
    // card 0 has taken everything.
    std::thread sender([&] {
        std::vector<std::uint8_t> burst(std::size_t(Frames) * FrameSize);
        for (int i = 0; i < Frames; ++i) {
            const BoardRequest::Wire frame = BoardRequest::readGroup(0).wire(std::uint8_t(i));
            std::memcpy(burst.data() + std::size_t(i) * FrameSize, frame.data(), FrameSize);
        }
        writeAll(loud, burst.data(), burst.size());
    });
    // The burst is on its way once the first megabyte is built; the round
    // trips start a little after the sender.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Protocol protocol = keldaProtocol();
    std::vector<double> samples;
    std::uint8_t request[FrameSize];
    std::uint8_t reply[ReplyWireSize];
    const auto started = Clock::now();
    // Round trips go on for 2 s of wall time. Any reply not answering the current request is
    // skipped, and a missing reply within 5 s ends the series.
    for (int index = 0; elapsedSince(started) < 2.0; ++index) {
        protocol.makeRequest(index, request);
        const auto sent = Clock::now();
        if (!writeAll(quiet, request, FrameSize))
            break;
        bool answered = false;
        while (!answered && readReply(quiet, reply, ReplyWireSize, 5000))
            answered = protocol.answers(reply) == index % protocol.indexModulo;
        if (!answered)
            break;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    // The shutdown below makes a writeAll still blocked in sender return and makes drain's recv
    // see the end. Without it both joins could wait for the whole burst.
    stopping = true;
    ::shutdown(loud, SHUT_RDWR);
    sender.join();
    drain.join();
    ::close(loud);
    ::close(quiet);
    // Round trips completed; median, p99 and max are in microseconds.
    result.roundTrips = int(samples.size());
    result.medianUs = median(samples);
    result.p99Us = percentile(samples, 0.99);
    result.maxUs = maximum(samples);
    return result;
}

void printStalls(const std::string &program)
{
    note("8 MiB of requests into card 0 in one write (its replies read as they come); card 1's client, one");
    note("request in flight, for the first 2 s: its round trips, per log format (the log read as it comes)");
    // Each value is passed to keldasim as --log, in a new process for each.
    for (const char *log : {"text", "jsonl", "none"}) {
        const Stall stall = measureStall(program, log);
        // Gives names such as stall_text_rtt_median, printed in ms from the microsecond samples.
        const std::string name = std::string("stall_") + log;
        print((name + "_round_trips").c_str(), stall.roundTrips, "round trips");
        printFine((name + "_rtt_median").c_str(), stall.medianUs / 1000, "ms");
        printFine((name + "_rtt_p99").c_str(), stall.p99Us / 1000, "ms");
        printFine((name + "_rtt_max").c_str(), stall.maxUs / 1000, "ms");
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Empty pattern and a handler that drops debug messages and prints the rest as plain lines on
    // stderr.
    qSetMessagePattern(QString());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    // Writes to a socket the peer has closed then fail with an error instead of ending this
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand clients here and as many sockets in keldasim, which
    // inherits the limit.
    raiseFileLimit();
    // KELDASIM, if set, names the program. Otherwise keldasim is expected beside this executable.
    const char *fromEnvironment = std::getenv("KELDASIM");
    const std::string program = fromEnvironment
                                    ? std::string(fromEnvironment)
                                    : QCoreApplication::applicationDirPath().toStdString() + "/keldasim";

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("keldasim's figures beside libmodbus and one BoardSim_Net engine."));
    parser.addHelpOption();
    const QCommandLineOption soakOption(
        QStringLiteral("soak"),
        QStringLiteral("Instead of the other figures, 16 clients on 16 cards for SECONDS (at least 4): requests "
                       "sent, answered and lost, keldasim's RSS at the start, the middle and the end."),
        QStringLiteral("SECONDS"));
    parser.addOption(soakOption);
    const QCommandLineOption stallOption(
        QStringLiteral("stall"),
        QStringLiteral("Instead of the other figures, how a burst into one card holds up another card's client, "
                       "with each log format."));
    parser.addOption(stallOption);
    parser.process(app);
    // --stall wins over --soak when both are given.
    if (parser.isSet(stallOption)) {
        printStalls(program);
        return 0;
    }
    if (parser.isSet(soakOption)) {
        bool ok = false;
        const double seconds = parser.value(soakOption).toDouble(&ok);
        // A value that is not a number, or below 4, ends with status 2.
        if (!ok || seconds < 4) {
            std::fprintf(stderr, "bench_keldasim: --soak needs 4 seconds or more\n");
            return 2;
        }
        // 16 cards, matching the 16 clients described in the option's help.
        SimProcess sim(program, 16);
        if (!sim.ok)
            return 2;
        constexpr int SoakWindow = 12;
        const Soak figures = soak(sim, seconds, SoakWindow);
        std::printf("# soak: 16 cards, one client each, %d requests in flight per client, %.0f s\n", SoakWindow,
                    figures.seconds);
        print("soak_requests_sent", double(figures.sent), "requests");
        print("soak_requests_answered", double(figures.answered), "requests");
        print("soak_requests_lost", double(figures.sent - figures.answered), "requests");
        print("soak_rate", figures.answered / figures.seconds, "requests/s");
        printFine("soak_rss_start", figures.rssStartMiB, "MiB");
        printFine("soak_rss_middle", figures.rssMiddleMiB, "MiB");
        printFine("soak_rss_end", figures.rssEndMiB, "MiB");
        return 0;
    }

    TcpServer boardNet;
    // Port 0 means the engine did not start; that ends with status 1.
    const quint16 boardNetPort = startBoardNet(boardNet);
    if (boardNetPort == 0)
        return 1;

    // The window of bench_net: the engine's ring would overrun beyond
    // fifteen requests in flight.
    constexpr int Window = 12;
    // Written by the client thread and read after its join, so the join orders the access.
    int status = 0;
    // All measurements run on this thread while the main thread stays in app.exec(). finish ends
    // the event loop when done.
    std::thread client([&] {
        // Every exit of the client thread goes through finish. quit is queued so that it runs on
        // the main thread.
        auto finish = [&](int code) {
            status = code;
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        };

        // One card, one client, one request in flight.
        Figures one, modbus;
        {
            // Each SimProcess lives in its own block, so its keldasim is terminated before the
            // next measurement starts.
            SimProcess sim(program, 1);
            if (!sim.ok)
                return finish(2);
            one = runClient(sim.ports[0], keldaProtocol(), Window);
        }
        {
            ModbusServer baseline;
            modbus = runClient(baseline.port, modbusProtocol(), Window);
        }
        const double oneMedian = median(one.medians), modbusMedian = median(modbus.medians);
        std::printf("# %d requests per repeat, %d repeats, medians over the repeats\n", LatencyRequests, Repeats);
        print("sim_rtt_median", oneMedian, "us");
        print("sim_rtt_p99", median(one.p99s), "us");
        print("modbus_rtt_median", modbusMedian, "us");
        print("modbus_rtt_p99", median(modbus.p99s), "us");
        // Ratio of keldasim's median to libmodbus's: 40 us against 20 us gives 2x. It is 0 when
        // the baseline median is 0.
        print("sim_vs_modbus_median_ratio", modbusMedian > 0 ? oneMedian / modbusMedian : 0, "x");
        print("sim_lost_one_in_flight", one.lostLatency, "replies");

        // Sixteen cards pipelined against one BoardSim_Net engine.
        int engineLost = 0;
        // The engine is measured before the 16-card keldasim exists, so the two do not share the
        // machine.
        const double engineRate = median(pipelinedRates(boardNetPort, Window, &engineLost));
        Aggregate sixteen;
        {
            SimProcess sim(program, 16);
            if (!sim.ok)
                return finish(2);
            sixteen = aggregatePipelined(sim.ports, Window);
        }
        std::printf("# pipelined: %d requests per client and repeat, window %d\n", PipelinedRequests, Window);
        print("sim16_pipelined_rate", median(sixteen.rates), "requests/s");
        print("sim16_pipelined_lost", sixteen.lost, "replies");
        print("engine_pipelined_rate", engineRate, "requests/s");
        print("engine_pipelined_lost", engineLost, "replies");
        print("sim16_vs_engine_rate_ratio", engineRate > 0 ? median(sixteen.rates) / engineRate : 0, "x");

        // 256 idle cards.
        {
            constexpr double Span = 10;
            SimProcess sim(program, 256);
            if (!sim.ok)
                return finish(2);
            // One second for start-up before the CPU counter is read.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double before = sim.cpuSeconds();
            std::this_thread::sleep_for(std::chrono::duration<double>(Span));
            const double used = sim.cpuSeconds() - before;
            note("256 cards open, no client, 10 s: utime + stime over wall time");
            // CPU seconds over the 10 s span: 0.05 s of CPU gives 0.5%.
            printFine("sim256_idle_cpu", 100.0 * used / Span, "% of a core");
            print("sim256_idle_rss", residentMiB(sim.pid), "MiB");
        }

        // 64 cards with pulse trains.
        {
            SimProcess sim(program, 64);
            if (!sim.ok)
                return finish(2);
            // 5 ms phases, measured for 5 s.
            const PulseFigures pulses = measurePulses(sim.ports, 5, 5.0);
            std::vector<double> deviations;
            for (double p : pulses.phasesMs)
                deviations.push_back(std::abs(p - 5.0));
            note("64 cards, 8 endless 5 ms / 5 ms trains each, one client per card for 5 s: phase lengths from");
            note("the arrival of consecutive edge reports of the same line");
            printFine("pulse_phase_median", median(pulses.phasesMs), "ms");
            printFine("pulse_phase_deviation_median", median(deviations), "ms");
            printFine("pulse_phase_deviation_p99", percentile(deviations, 0.99), "ms");
            print("pulse_phases_measured", double(pulses.phasesMs.size()), "phases");
            print("pulse_cards_without_edges", pulses.cardsWithoutEdges, "cards");
            note("every edge report resets the card's idle time, so no heartbeat is due while the trains run;");
            note("instead the longest gap between two reports of one card");
            print("pulse_heartbeats_seen", pulses.heartbeats, "heartbeats");
            printFine("pulse_report_gap_max", maximum(pulses.gapsMs), "ms");
            printFine("pulse_report_gap_median_of_cards", median(pulses.gapsMs), "ms");
        }

        // Abuse: a crowd of connections.
        {
            constexpr int Crowded = 1000;
            SimProcess sim(program, 1);
            if (!sim.ok)
                return finish(2);
            // The three printed figures come from a single crowd.
            const Crowd crowd = measureCrowd(sim.ports[0], Crowded);
            note("1000 connections opened at once to one card, one request each");
            printFine("crowd_all_answered_after", crowd.seconds, "s");
            print("crowd_answered", crowd.answered, "clients");
            print("crowd_failed", crowd.failed, "clients");
        }

        // Abuse: a client that never reads, beside sixteen busy ones.
        {
            constexpr int Requests = 3000;
            // Cards 0 to 15 carry the busy clients; card 16 carries the stuck one.
            SimProcess sim(program, 17);
            if (!sim.ok)
                return finish(2);
            std::vector<int> fds;
            // A single failed connection ends the whole run with status 2.
            for (int c = 0; c < 16; ++c) {
                fds.push_back(connectTo(sim.ports[std::size_t(c)]));
                if (fds.back() < 0)
                    return finish(2);
                measureLatency(fds.back(), keldaProtocol(), 500);
            }
            std::vector<double> without, with, withoutWorst, withWorst;
            int lostWithout = 0, lostWith = 0, drops = 0;
            long stuckSent = 0;
            // Each repeat: a round with no stuck client, then a stuck client with 200 ms to build
            // its backlog, then a round beside it. The StuckClient is destroyed, and its thread
            // joined, at the end of each pass.
            for (int r = 0; r < Repeats; ++r) {
                const BusyP99 a = busyRound(fds, Requests);
                without.push_back(a.medianOfP99Us);
                withoutWorst.push_back(a.worstP99Us);
                lostWithout += a.lost;
                StuckClient stuck(sim.ports[16]);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const BusyP99 b = busyRound(fds, Requests);
                with.push_back(b.medianOfP99Us);
                withWorst.push_back(b.worstP99Us);
                lostWith += b.lost;
                // Read while the stuck client still exists, before it is destroyed at the end of
                // the pass.
                drops += stuck.dropped;
                stuckSent += stuck.sent;
                std::fprintf(stderr, "stuck repeat %d: p99 %.1f us without, %.1f us with\n", r, a.medianOfP99Us,
                             b.medianOfP99Us);
            }
            for (int fd : fds)
                ::close(fd);
            note("16 busy clients (one card each, one request in flight) with and without a 17th card's client");
            note("that sends a request every 100 us at most and never reads; p99: median over the clients, then the repeats");
            print("busy_p99_without_stuck", median(without), "us");
            print("busy_p99_with_stuck", median(with), "us");
            // 0 when the baseline median is 0.
            print("busy_p99_ratio", median(without) > 0 ? median(with) / median(without) : 0, "x");
            print("busy_worst_p99_without_stuck", median(withoutWorst), "us");
            print("busy_worst_p99_with_stuck", median(withWorst), "us");
            print("busy_lost", lostWithout + lostWith, "replies");
            print("stuck_requests_sent", double(stuckSent), "requests");
            print("stuck_client_dropped", drops, "times");
        }

        // Abuse: a 32 MiB burst into one card.
        {
            SimProcess sim(program, 1);
            if (!sim.ok)
                return finish(2);
            // Burst size, RSS and the figures come from measureBurst.
            const Burst burst = measureBurst(sim.ports[0], sim.pid);
            note("32 MiB of requests into one card in one write, answers read meanwhile; RSS of keldasim");
            print("burst_rss_growth", burst.rssGrowthMiB, "MiB");
            print("burst_lost", burst.lost, "requests");
            print("burst_seconds", burst.seconds, "s");
        }
        // A burst into one card beside another card's client.
        printStalls(program);
        // The soak is not part of this run; it needs the --soak option.
        note("the 5-minute soak of 16 clients: bench_keldasim --soak 300");
        finish(0);
    });
    // Returns once finish queues quit. Only after that are the client thread joined and the engine
    // stopped.
    app.exec();
    client.join();
    stopBoardNet(boardNet);
    return status;
}
