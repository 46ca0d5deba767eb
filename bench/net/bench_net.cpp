// Round trip through a real loopback TCP connection to the virtual board's
// TcpServer and engine, wired as the board window wires them, against a
// libmodbus TCP server (write single coil) in a thread of this program as
// the baseline. One request in flight for the latency, a window of requests
// for the pipelined rate.

#include "boardframe.h"
#include "mcu.h"
#include "tcpserver.h"

#include <QCoreApplication>
#include <QMap>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <modbus.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LatencyRequests = 10000;
constexpr int PipelinedRequests = 20000;
constexpr int Repeats = 3;

// A request/reply protocol as the client sees it.
struct Protocol
{
    std::size_t requestSize;
    std::size_t replySize;
    std::function<void(int index, std::uint8_t *out)> makeRequest;
    // The index (mod 256 or 65536) a reply answers, or -1 for replies that
    // answer nothing (heartbeats).
    std::function<int(const std::uint8_t *reply)> answers;
    int indexModulo;
};

Protocol keldaProtocol()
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

Protocol modbusProtocol()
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

int connectTo(quint16 port)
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

bool writeAll(int fd, const std::uint8_t *data, std::size_t size)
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
bool readReply(int fd, std::uint8_t *out, std::size_t size, int timeoutMs)
{
    std::size_t got = 0;
    while (got < size) {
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

Latency measureLatency(int fd, const Protocol &protocol, int count)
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
Throughput measurePipelined(int fd, const Protocol &protocol, int count, int window)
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

double median(std::vector<double> values)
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

Figures runClient(quint16 port, const Protocol &protocol, int window)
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

// A libmodbus TCP server on 127.0.0.1 with a system-chosen port, serving one
// client until it disconnects.
class ModbusServer
{
public:
    ModbusServer()
    {
        context = modbus_new_tcp("127.0.0.1", 0);
        mapping = modbus_mapping_new(64, 0, 0, 0);
        listener = modbus_tcp_listen(context, 1);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    ~ModbusServer()
    {
        thread.join();
        ::close(listener);
        modbus_mapping_free(mapping);
        modbus_free(context);
    }

    quint16 port = 0;

private:
    void serve()
    {
        int s = listener;
        if (modbus_tcp_accept(context, &s) < 0)
            return;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(context, query);
            if (n > 0)
                modbus_reply(context, query, n, mapping);
            else if (n < 0)
                break;
        }
        modbus_close(context);
    }

    modbus_t *context = nullptr;
    modbus_mapping_t *mapping = nullptr;
    int listener = -1;
    std::thread thread;
};

struct PulseLateness
{
    double medianMs = 0;
    double maxMs = 0;
    int edges = 0;
};

// A host that times a pulse train: on a connection that has already carried
// many frames (a fresh one is acknowledged at once by the kernel, which hides
// a held-back reply), start a 10 ms on / 20 ms off train on output 3 and
// note when each on and off report arrives. Lateness is measured against the
// train's own schedule, anchored at its earliest-arriving edge.
PulseLateness measurePulseTrain(quint16 port, const Protocol &protocol)
{
    constexpr int Pulses = 40;
    constexpr int OnMs = 10;
    constexpr int OffMs = 20;
    PulseLateness result;
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    measureLatency(fd, protocol, 2000);
    const BoardRequest::Wire setup = BoardRequest::pulserSetup(3, true, Pulses, OnMs, OffMs, 0).wire(0x00);
    writeAll(fd, setup.data(), FrameSize);

    std::vector<double> arrivalsMs;   // one per edge of output 3, in order
    bool on = false;
    const auto start = Clock::now();
    std::uint8_t reply[ReplyWireSize];
    while (int(arrivalsMs.size()) < 2 * Pulses && readReply(fd, reply, ReplyWireSize, 3000)) {
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        UnscrambleReply(reply);
        const std::uint8_t status = reply[ReplyField::Status];
        // Heartbeats and pulse reports carry no output word.
        if (status == ReplyStatus::Heartbeat || (status & ReplyStatus::PulseReportBit))
            continue;
        const bool bit = (std::uint32_t(reply[ReplyField::OutputWord + 3]) >> 3) & 1;
        if (bit != on) {
            on = bit;
            arrivalsMs.push_back(at);
        }
    }
    ::close(fd);
    if (arrivalsMs.empty())
        return result;
    std::vector<double> offsets;
    for (std::size_t k = 0; k < arrivalsMs.size(); ++k) {
        const double due = double(k / 2) * (OnMs + OffMs) + (k % 2 ? OnMs : 0);
        offsets.push_back(arrivalsMs[k] - due);
    }
    const double anchor = *std::min_element(offsets.begin(), offsets.end());
    std::vector<double> late;
    for (double o : offsets)
        late.push_back(o - anchor);
    result.medianMs = median(late);
    result.maxMs = *std::max_element(late.begin(), late.end());
    result.edges = int(arrivalsMs.size());
    return result;
}

// Resident set of this process, in MiB.
double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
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
// answers: how far this process grows meanwhile, and whether every request
// is answered.
Burst measureBurst(quint16 port)
{
    constexpr int Frames = 32 * 1024 * 1024 / int(FrameSize);
    Burst result;
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    const double before = residentMiB();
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
        if (reply[ReplyField::Status] == ReplyStatus::Accepted
            && std::uint8_t(reply[ReplyField::Nonce] - reply[ReplyField::FrameNo]) == std::uint8_t(answered))
            ++answered;
        if ((answered & 0xFFFF) == 0)
            peak = std::max(peak, residentMiB());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    sender.join();
    ::close(fd);
    result.rssGrowthMiB = peak - before;
    result.lost = Frames - answered;
    return result;
}

void print(const char *name, double value, const char *unit)
{
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Keep the per-reply debug lines of the server out of the timing.
    qSetMessagePattern(QString());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });

    // The virtual board: TcpServer and the engine, wired as in its window.
    TcpServer server;
    MCU *mcu = MCU::instance();
    QObject::connect(&server, &TcpServer::dataReceived, mcu, &MCU::ReciveData);
    server.setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
    QObject::connect(mcu, &MCU::GetInBitLevel, &server, [](uchar, uchar) { return false; }, Qt::DirectConnection);
    QObject::connect(mcu, &MCU::SetOutBitLevel, &server, [](uchar, uchar, bool) {});
    mcu->forwardReplies(&server, [&server](const QByteArray &reply) { server.sendToClients(reply); });
    if (!server.start(QStringLiteral("127.0.0.1"), 0, 30))
        return 1;
    const quint16 port = server.findChild<QTcpServer *>()->serverPort();
    mcu->start();

    // The same server with an instant card in its place: what the network
    // side costs without the engine's byte-per-pass assembly.
    TcpServer instant;
    QByteArray pending;
    QObject::connect(&instant, &TcpServer::dataReceived, &instant, [&instant, &pending](const QByteArray &data) {
        pending += data;
        while (pending.size() >= int(FrameSize)) {
            std::uint8_t reply[ReplyWireSize] = {};
            std::memcpy(reply, ReplyHeader, sizeof ReplyHeader);
            reply[ReplyField::FrameNo] = 0x01;
            reply[ReplyField::Nonce] = std::uint8_t(1 + quint8(pending.at(RequestField::Nonce)));
            reply[ReplyField::Status] = ReplyStatus::Accepted;
            pending.remove(0, int(FrameSize));
            ScrambleReply(reply);
            instant.sendToClients(QByteArray(reinterpret_cast<const char *>(reply), int(ReplyWireSize)));
        }
    });
    QMap<QString, int> instantErrors;
    QObject::connect(&instant, &TcpServer::errorOccurred, [&instantErrors](const QString &e) { ++instantErrors[e]; });
    if (!instant.start(QStringLiteral("127.0.0.1"), 0, 30))
        return 1;
    const quint16 instantPort = instant.findChild<QTcpServer *>()->serverPort();

    // The ring takes 256 bytes and the engine one byte per pass: more than
    // fifteen requests in flight could be overwritten before the engine
    // reads them.
    const int keldaWindow = 12;
    const int modbusWindow = 12;
    Figures kelda, modbus, network;
    std::vector<PulseLateness> trains;
    Burst burst;
    std::thread client([&] {
        kelda = runClient(port, keldaProtocol(), keldaWindow);
        for (int r = 0; r < Repeats; ++r) {
            trains.push_back(measurePulseTrain(port, keldaProtocol()));
            std::fprintf(stderr, "pulse train %d: %d edges, lateness median %.2f ms, max %.2f ms\n", r,
                         trains.back().edges, trains.back().medianMs, trains.back().maxMs);
        }
        burst = measureBurst(port);
        network = runClient(instantPort, keldaProtocol(), keldaWindow);
        {
            ModbusServer baseline;
            modbus = runClient(baseline.port, modbusProtocol(), modbusWindow);
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    server.stop();
    mcu->stop();

    for (auto it = instantErrors.cbegin(); it != instantErrors.cend(); ++it)
        std::fprintf(stderr, "instant error %s: %d\n", qPrintable(it.key()), it.value());
    const double keldaMedian = median(kelda.medians);
    const double modbusMedian = median(modbus.medians);
    std::printf("# %d requests per repeat, %d repeats, medians over the repeats\n", LatencyRequests, Repeats);
    print("board_rtt_median", keldaMedian, "us");
    print("board_rtt_p99", median(kelda.p99s), "us");
    print("modbus_rtt_median", modbusMedian, "us");
    print("modbus_rtt_p99", median(modbus.p99s), "us");
    print("board_vs_modbus_median_ratio", modbusMedian > 0 ? keldaMedian / modbusMedian : 0, "x");
    print("board_lost_one_in_flight", kelda.lostLatency, "replies");
    std::printf("# pipelined: %d requests per repeat, window %d\n", PipelinedRequests, keldaWindow);
    print("board_pipelined_rate", median(kelda.rates), "requests/s");
    print("board_pipelined_lost", kelda.lostPipelined, "replies");
    print("modbus_pipelined_rate", median(modbus.rates), "requests/s");
    print("modbus_pipelined_lost", modbus.lostPipelined, "replies");
    std::vector<double> trainMedians, trainMaxima;
    int trainEdges = 0;
    for (const PulseLateness &t : trains) {
        trainMedians.push_back(t.medianMs);
        trainMaxima.push_back(t.maxMs);
        trainEdges = std::max(trainEdges, t.edges);
    }
    std::printf("# a 10 ms on / 20 ms off train on a warm connection: how late each edge's report arrives\n");
    print("pulse_report_lateness_median", median(trainMedians), "ms");
    print("pulse_report_lateness_max", trainMaxima.empty() ? 0 : *std::max_element(trainMaxima.begin(), trainMaxima.end()), "ms");
    print("pulse_report_edges_seen", trainEdges, "edges");
    std::printf("# 32 MiB of requests in one write, answers read meanwhile\n");
    print("burst_rss_growth", burst.rssGrowthMiB, "MiB");
    print("burst_lost", burst.lost, "requests");
    print("burst_seconds", burst.seconds, "s");
    std::printf("# the same server with an instant card instead of the engine\n");
    print("tcpserver_only_rtt_median", median(network.medians), "us");
    print("tcpserver_only_rtt_p99", median(network.p99s), "us");
    print("tcpserver_only_vs_modbus_median_ratio", modbusMedian > 0 ? median(network.medians) / modbusMedian : 0, "x");
    print("tcpserver_only_pipelined_rate", median(network.rates), "requests/s");
    print("tcpserver_only_pipelined_lost", network.lostPipelined, "replies");
    return 0;
}
