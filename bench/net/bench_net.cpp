// Round trip through a real loopback TCP connection to the virtual board's
// TcpServer and engine, wired as the board window wires them, against a
// libmodbus TCP server (write single coil) in a thread of this program as
// the baseline. One request in flight for the latency, a window of requests
// for the pipelined rate.

#include "bench/common/benchclient.h"
#include "bench/common/benchservers.h"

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

    std::vector<double> arrivalsMs; // one per edge of output 3, in order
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
    const quint16 port = startBoardNet(server);
    if (port == 0)
        return 1;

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
    stopBoardNet(server);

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
