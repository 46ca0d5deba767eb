/*
 * Times a server over a loopback TCP socket. A Protocol says how to build request number i and
 * which index a reply answers. measureLatency sends one request at a time and waits for its own
 * answer. measurePipelined keeps a window of requests in flight. runClient warms one connection up
 * and then runs both for Repeats rounds. measureBurst floods board frames from a second thread
 * while it samples the server's resident memory.
 */
#pragma once

// The host side of the benchmarks: the request/reply loops that time a
// board (or a libmodbus baseline) over a loopback TCP connection.

#include "protocol/boardframe.h"

#include <QtGlobal>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// After its 500-request warm-up, one runClient call sends 3 × (10000 + 20000) = 90000 requests.
inline constexpr int LatencyRequests = 10000;
inline constexpr int PipelinedRequests = 20000;
inline constexpr int Repeats = 3;

// A request/reply protocol as the client sees it.
struct Protocol
{
    // The loops read exactly replySize bytes per reply, so a reply of another length would
    // misalign every read after it.
    std::size_t requestSize;
    std::size_t replySize;
    std::function<void(int index, std::uint8_t *out)> makeRequest;
    // The index (mod 256 or 65536) a reply answers, or -1 for replies that
    // answer nothing (heartbeats).
    std::function<int(const std::uint8_t *reply)> answers;
    // A reply matches request i when answers returns i % indexModulo, because the index carried on
    // the wire wraps at this size.
    int indexModulo;
};

// Only the low 8 bits of the index survive as the nonce. A reply answers only if, once
// unscrambled, its header matches and its status is Accepted.
inline Protocol keldaProtocol()
{
    Protocol p;
    p.requestSize = FrameSize;
    p.replySize = ReplyWireSize;
    p.indexModulo = 256;
    p.makeRequest = [](int index, std::uint8_t *out) {
        const BoardRequest::Wire frame = BoardRequest(BoardCommand::ReportState).wire(std::uint8_t(index));
        std::memcpy(out, frame.data(), FrameSize);
    };
    p.answers = [](const std::uint8_t *reply) {
        BoardReply r;
        std::memcpy(r.bytes, reply, FrameSize);
        UnscrambleReply(r.bytes);
        if (!ReplyHeaderMatches(r.bytes) || r.status() != ReplyStatus::Accepted)
            return -1;
        return int(r.requestNonce());
    };
    return p;
}

// This is a Modbus TCP write single coil (function 0x05), with the index as transaction id in
// bytes 0–1 and the coil at index % 16. For index 300 the bytes are 0x01 0x2C, coil 12 and value
// 0x0000, and a reply echoing 0x01 0x2C answers 300.
inline Protocol modbusProtocol()
{
    Protocol p;
    p.requestSize = 12;
    p.replySize = 12;
    p.indexModulo = 65536;
    p.makeRequest = [](int index, std::uint8_t *out) {
        const std::uint8_t request[12] = {std::uint8_t(index >> 8), std::uint8_t(index), 0, 0, 0, 6, 1,
                                          0x05, 0, std::uint8_t(index % 16), std::uint8_t(index % 2 ? 0xFF : 0x00), 0};
        std::memcpy(out, request, sizeof request);
    };
    p.answers = [](const std::uint8_t *reply) {
        if (reply[7] != 0x05)
            return -1;
        return int(reply[0]) << 8 | reply[1];
    };
    return p;
}

// Nagle's algorithm is turned off so each small request leaves at once instead of waiting to be
// coalesced.
inline int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// With MSG_NOSIGNAL, a closed peer returns an error instead of raising SIGPIPE.
inline bool writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Reads one whole reply; false on timeout or a closed connection.
inline bool readReply(int fd, std::uint8_t *out, std::size_t size, int timeoutMs)
{
    std::size_t got = 0;
    while (got < size) {
        // The timeout covers each wait for more bytes, so a reply that trickles in can take longer
        // than timeoutMs in total.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

struct Latency
{
    double medianUs = 0;
    double p99Us = 0;
    int lost = 0;
};

// Replies that answer another index, such as heartbeats or late answers to earlier requests, are
// read and dropped. A request counts as lost when no matching reply comes before a read times out.
inline Latency measureLatency(int fd, const Protocol &protocol, int count)
{
    std::vector<double> samples;
    samples.reserve(std::size_t(count));
    std::vector<std::uint8_t> requestBytes(protocol.requestSize), reply(protocol.replySize);
    Latency result;
    for (int i = 0; i < count; ++i) {
        protocol.makeRequest(i, requestBytes.data());
        const auto sent = Clock::now();
        if (!writeAll(fd, requestBytes.data(), requestBytes.size())) {
            result.lost += count - i;
            break;
        }
        bool answered = false;
        while (!answered) {
            if (!readReply(fd, reply.data(), reply.size(), 1000))
                break;
            answered = protocol.answers(reply.data()) == i % protocol.indexModulo;
        }
        if (!answered) {
            // Give up on a link that has stopped answering.
            if (++result.lost > 20) {
                result.lost += count - i - 1;
                break;
            }
            continue;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // Only answered requests are sampled. With 10000 samples, the median is samples[5000] and
        // p99 is samples[9900].
        result.medianUs = samples[samples.size() / 2];
        result.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return result;
}

struct Throughput
{
    double perSecond = 0;
    int received = 0;
    int lost = 0;
};

// Keeps window requests in flight; each answer lets the next one go.
inline Throughput measurePipelined(int fd, const Protocol &protocol, int count, int window)
{
    std::vector<std::uint8_t> requestBytes(protocol.requestSize), reply(protocol.replySize);
    int sent = 0;
    Throughput result;
    const auto started = Clock::now();
    auto sendOne = [&] {
        protocol.makeRequest(sent, requestBytes.data());
        ++sent;
        return writeAll(fd, requestBytes.data(), requestBytes.size());
    };
    while (sent < std::min(window, count))
        sendOne();
    // A lost reply shrinks the window by one; the last reads then time out.
    while (result.received < count) {
        if (!readReply(fd, reply.data(), reply.size(), 1000))
            break;
        if (protocol.answers(reply.data()) < 0)
            continue;
        ++result.received;
        if (sent < count)
            sendOne();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.lost = count - result.received;
    result.perSecond = result.received / seconds;
    return result;
}

// Sorts a copy, so the caller's order is kept. For an even count it returns the upper of the two
// middle values.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures
{
    std::vector<double> medians, p99s, rates;
    int lostLatency = 0;
    int lostPipelined = 0;
    int window = 0;
};

// When the connection fails, the vectors stay empty and median reports them as 0. Each repeat
// measures latency before throughput on one connection, so replies still in flight from one round
// are read by the next.
inline Figures runClient(quint16 port, const Protocol &protocol, int window)
{
    Figures figures;
    figures.window = window;
    const int fd = connectTo(port);
    if (fd < 0)
        return figures;
    // Warm up the connection and the threads.
    measureLatency(fd, protocol, 500);
    for (int r = 0; r < Repeats; ++r) {
        const Latency latency = measureLatency(fd, protocol, LatencyRequests);
        figures.medians.push_back(latency.medianUs);
        figures.p99s.push_back(latency.p99Us);
        figures.lostLatency += latency.lost;
        const Throughput throughput = measurePipelined(fd, protocol, PipelinedRequests, window);
        std::fprintf(stderr, "repeat %d: median %.1f us, p99 %.1f us, lost %d; pipelined %.0f/s, lost %d\n", r,
                     latency.medianUs, latency.p99Us, latency.lost, throughput.perSecond, throughput.lost);
        figures.rates.push_back(throughput.perSecond);
        figures.lostPipelined += throughput.lost;
    }
    ::close(fd);
    return figures;
}

// Resident set of a process (this one by default), in MiB.
inline double residentMiB(pid_t pid = 0)
{
    long pages = 0, resident = 0;
    // statm gives sizes in pages, and the second field is the resident set. For example, 25600
    // pages of 4096 bytes come to 100 MiB.
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/statm" : std::string("/proc/self/statm");
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Burst
{
    double rssGrowthMiB = 0;
    double seconds = 0;
    int lost = 0;
};

// 32 MiB of requests in one go from one thread while another reads the
// answers: how far the serving process grows meanwhile, and whether every
// request is answered.
inline Burst measureBurst(quint16 port, pid_t server = 0)
{
    // The sender writes 4096 frames per send, with nonces that wrap at 256.
    constexpr int Frames = 32 * 1024 * 1024 / int(FrameSize);
    Burst result;
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    const double before = residentMiB(server);
    double peak = before;
    std::atomic<bool> sending{true};
    const auto started = Clock::now();
    std::thread sender([&] {
        std::vector<std::uint8_t> chunk(FrameSize * 4096);
        for (int sent = 0; sent < Frames;) {
            const int n = std::min(4096, Frames - sent);
            for (int i = 0; i < n; ++i) {
                const BoardRequest::Wire frame = BoardRequest::readGroup(0).wire(std::uint8_t(sent + i));
                std::memcpy(chunk.data() + std::size_t(i) * FrameSize, frame.data(), FrameSize);
            }
            if (!writeAll(fd, chunk.data(), std::size_t(n) * FrameSize))
                break;
            sent += n;
        }
        sending = false;
    });
    int answered = 0;
    std::uint8_t reply[ReplyWireSize];
    while (answered < Frames && readReply(fd, reply, ReplyWireSize, 5000)) {
        UnscrambleReply(reply);
        // A reply counts only when its nonce minus its frame number equals answered modulo 256.
        // Replies that fail this check are read and skipped.
        if (reply[ReplyField::Status] == ReplyStatus::Accepted
            && std::uint8_t(reply[ReplyField::Nonce] - reply[ReplyField::FrameNo]) == std::uint8_t(answered))
            ++answered;
        // Memory is sampled at each multiple of 65536 answers. It is sampled again on every reply
        // read while answered sits there, including at 0.
        if ((answered & 0xFFFF) == 0)
            peak = std::max(peak, residentMiB(server));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    sender.join();
    ::close(fd);
    result.rssGrowthMiB = peak - before;
    result.lost = Frames - answered;
    return result;
}

// Flushing after each line lets a reader on a pipe see each figure at once, instead of when the
// buffer fills.
inline void print(const char *name, double value, const char *unit)
{
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

// For the figures whose first decimal is not enough (ms, ratios, % of a core).
inline void printFine(const char *name, double value, const char *unit)
{
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// A line that says what the figures after it are.
inline void note(const std::string &text)
{
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

// The value below which fraction of values lie (0.5 the median, 1 the
// largest); 0 for none.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is the count times fraction, rounded down. For 10 values, 0.9 picks values[9] and
    // 0.5 picks values[5].
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * fraction))];
}
