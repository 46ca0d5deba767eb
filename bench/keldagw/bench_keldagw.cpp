// keldagw's figures beside libmodbus's own server in the same run: a read of
// 32 coils, a confirmed single-coil write beside the board access library's
// own confirmed write, and 256 cards of one keldasim behind one gateway
// (memory, idle processor time, 64 clients reading at once).

#include "bench/common/benchclient.h"
#include "bench/common/childprocess.h"
#include "shared/eventlog/headlessprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <keldaboard.h>
#include <modbus.h>

#include <sys/select.h>

namespace {

// 60 s, which allows time for 256 cards to start and link.
constexpr int HangMs = 60000;
// Reads timed per repeat; writes use WriteCount.
constexpr int LatencyCount = 10000;
constexpr int WriteCount = 2000;
// Used both as the number of load clients and as the plain server's listen backlog.
constexpr int Clients = 64;

// libmodbus serving a plain mapping to many clients at once, as its own
// examples do: one thread, select() over the sockets, one context. A process
// of its own, as the gateway is, so that both are reached the same way.
class PlainModbusServer
{
public:
    // Listens on port 0 before forking so the parent learns the port. The child serves and ends
    // with _exit, never returning here. The parent closes its copy of the listener and frees its
    // context.
    PlainModbusServer()
    {
        modbus_t *context = modbus_new_tcp("127.0.0.1", 0);
        const int listener = modbus_tcp_listen(context, Clients);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        pid = ::fork();
        if (pid == 0) {
            serve(context, listener);
            ::_exit(0);
        }
        ::close(listener);
        modbus_free(context);
    }

    // The child is killed and then reaped, so it never outlives the bench.
    ~PlainModbusServer()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    quint16 port = 0;

private:
    // One context is shared by every client; it is pointed at each ready socket in turn, and each
    // request is received and answered before the next socket is handled. The mapping holds 2000
    // coils, 2000 discrete inputs and 125 of each register type. A negative receive closes that
    // client; a zero receive sends no reply.
    static void serve(modbus_t *context, int listener)
    {
        modbus_mapping_t *mapping = modbus_mapping_new(2000, 2000, 125, 125);
        fd_set all;
        FD_ZERO(&all);
        FD_SET(listener, &all);
        int highest = listener;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            fd_set ready = all;
            if (::select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0)
                return;
            // Sockets are checked in number order up to the highest one ever accepted.
            for (int fd = 0; fd <= highest; ++fd) {
                if (!FD_ISSET(fd, &ready))
                    continue;
                if (fd == listener) {
                    const int client = ::accept(listener, nullptr, nullptr);
                    if (client >= 0) {
                        FD_SET(client, &all);
                        highest = std::max(highest, client);
                    }
                    continue;
                }
                modbus_set_socket(context, fd);
                const int n = modbus_receive(context, query);
                if (n > 0) {
                    modbus_reply(context, query, n, mapping);
                } else if (n < 0) {
                    ::close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
    }

    pid_t pid = -1;
};

// keldasim with its cards on system-chosen ports.
struct Sim
{
    // Ports are stored in the order the listen lines arrive, not by card number. The caller checks
    // that there are as many ports as cards.
    Sim(const std::string &program, int cards)
        : process(program, {"-n", std::to_string(cards), "-p", "0", "--log", "none"})
    {
        for (const std::string &line :
             process.waitForLines([](const std::string &l) { return l.find(" listen ") != std::string::npos; },
                                  std::size_t(cards), HangMs)) {
            const std::size_t at = line.find(" port=");
            if (at != std::string::npos)
                ports.push_back(quint16(std::atoi(line.c_str() + at + 6)));
        }
    }

    ChildProcess process;
    std::vector<quint16> ports;
};

// keldagw serving the cards on ports, once all of them are up.
struct Gateway
{
    // Reads the Modbus port from the text-log listen line; port stays 0 if that line never comes.
    // up is true only if one " state=up" line per card appears within HangMs.
    Gateway(const std::string &program, const std::vector<quint16> &ports)
        : process(program, arguments(ports))
    {
        const auto listen = process.waitForLines(
            [](const std::string &l) { return l.find(" listen front=modbus") != std::string::npos; }, 1, HangMs);
        const std::size_t at = listen.empty() ? std::string::npos : listen[0].find(" port=");
        if (at != std::string::npos)
            port = quint16(std::atoi(listen[0].c_str() + at + 6));
        up = process.waitForLines([](const std::string &l) { return l.find(" state=up") != std::string::npos; },
                                  ports.size(), HangMs)
                 .size()
             == ports.size();
    }

    // Each card gets its own "net:" address. The text log is chosen because the constructor
    // matches its " port=" and " state=up" forms.
    static std::vector<std::string> arguments(const std::vector<quint16> &ports)
    {
        std::vector<std::string> a;
        for (quint16 p : ports) {
            a.push_back("--card");
            a.push_back("net:127.0.0.1:" + std::to_string(p));
        }
        for (const char *rest : {"--modbus", "127.0.0.1:0", "--log", "text"})
            a.push_back(rest);
        return a;
    }

    ChildProcess process;
    quint16 port = 0;
    bool up = false;
};

// Sets the unit id and a 5 s response timeout. Returns nullptr, with the context already freed, if
// the connect fails.
modbus_t *connectModbus(quint16 port, int unit)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void disconnect(modbus_t *ctx)
{
    modbus_close(ctx);
    modbus_free(ctx);
}

struct Timing
{
    double medianUs = 0;
    double p99Us = 0;
    int failed = 0;
};

// Times the calls in turn, one of each a round, so that both meet the same
// load on a shared machine.
std::vector<Timing> timeInTurn(int count, const std::vector<std::function<bool(int)>> &calls)
{
    // Each round calls every function once with the round number. A failed call is counted and not
    // timed. The median is sample size/2 and the p99 is size*99/100, capped at the last sample;
    // with 10000 samples these are indexes 5000 and 9900. If every call fails, both stay 0.
    std::vector<std::vector<double>> samples(calls.size());
    std::vector<Timing> timings(calls.size());
    for (int i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const auto start = Clock::now();
            if (!calls[c](i)) {
                ++timings[c].failed;
                continue;
            }
            samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    for (std::size_t c = 0; c < calls.size(); ++c) {
        std::vector<double> &s = samples[c];
        std::sort(s.begin(), s.end());
        if (!s.empty()) {
            timings[c].medianUs = s[s.size() / 2];
            timings[c].p99Us = s[std::min(s.size() - 1, s.size() * 99 / 100)];
        }
    }
    return timings;
}

// Medians over the repeats of each figure.
struct Repeated
{
    // One entry per repeat. median() and p99() report the median of those entries, and failed is
    // the total across repeats.
    std::vector<double> medians, p99s;
    int failed = 0;

    void add(const Timing &t)
    {
        medians.push_back(t.medianUs);
        p99s.push_back(t.p99Us);
        failed += t.failed;
    }
    double median() const { return ::median(medians); }
    double p99() const { return ::median(p99s); }
};

// Clients each reading 32 coils of their unit in a loop for seconds; reads/s
// of them all.
double readsPerSecond(quint16 port, int units, double seconds, int *failed)
{
    // Client c reads unit c % units + 1. With 256 units, clients 0 to 63 each read their own unit
    // from 1 to 64; with 1 unit, all of them read unit 1.
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c) {
        threads.emplace_back([&, c] {
            modbus_t *ctx = connectModbus(port, c % units + 1);
            if (!ctx) {
                ++errors;
                return;
            }
            std::uint8_t bits[32];
            long mine = 0;
            while (!stop) {
                if (modbus_read_bits(ctx, 0, 32, bits) == 32)
                    ++mine;
                else
                    ++errors;
            }
            // Each thread adds its count once, when it ends.
            reads += mine;
            disconnect(ctx);
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    // The time runs from before the sleep to after the joins, so thread start, connects and
    // teardown are counted in it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    *failed = errors;
    return double(reads) / elapsed;
}

// Uses the program named by the environment variable if it is set, otherwise the one beside this
// bench.
std::string besideUs(const char *variable, const char *name)
{
    const char *set = std::getenv(variable);
    return set ? std::string(set) : QCoreApplication::applicationDirPath().toStdString() + "/" + name;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("keldagw's figures beside libmodbus's server, in one run."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long the 64 clients read (default 5)."),
                                           QStringLiteral("S"), QStringLiteral("5"));
    const QCommandLineOption idleOption(QStringLiteral("idle"),
                                        QStringLiteral("How long the 256 idle cards are watched (default 10)."),
                                        QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption oneCardOption(QStringLiteral("one-card"),
                                           QStringLiteral("Only the figures of one card (read and write)."));
    parser.addOptions({secondsOption, idleOption, oneCardOption});
    parser.process(app);
    // Both lengths are held to at least 1 s.
    const double loadSeconds = std::max(1.0, parser.value(secondsOption).toDouble());
    const double idleSeconds = std::max(1.0, parser.value(idleOption).toDouble());
    const std::string keldasim = besideUs("KELDASIM", "keldasim");
    const std::string keldagw = besideUs("KELDAGW", "keldagw");

    // Forked first, it serves for the whole run and is killed when main returns.
    PlainModbusServer plain;
    Repeated readGateway, readPlain, writeGateway, writeLibrary, writePlain;
    {
        // Two cards: one behind the gateway, one for the library, so that
        // neither hears the other's reports.
        Sim sim(keldasim, 2);
        if (sim.ports.size() != 2)
            return 2;
        Gateway gw(keldagw, {sim.ports[0]});
        const std::string address = "127.0.0.1:" + std::to_string(sim.ports[1]);
        modbus_t *viaGateway = connectModbus(gw.port, 1);
        modbus_t *viaPlain = connectModbus(plain.port, 1);
        // The library opens the second card as board 0, and the same 0 is used by
        // iolb_write_outbit and iolb_board_close.
        if (!gw.up || !viaGateway || !viaPlain || iolb_board_open(address.c_str(), 0) != 0) {
            std::fprintf(stderr, "bench_keldagw: cannot reach the gateway, the card or the libmodbus server\n");
            return 2;
        }
        std::uint8_t bits[32];
        // Each read covers coils 0 to 31; all the reads share one buffer.
        const auto readVia = [&bits](modbus_t *ctx) { return [ctx, &bits](int) { return modbus_read_bits(ctx, 0, 32, bits) == 32; }; };
        const std::vector<std::function<bool(int)>> reads = {readVia(viaPlain), readVia(viaGateway)};
        // The bit written follows i's low bit, so successive writes alternate. A libmodbus write
        // succeeds when it returns 1, an iolb write when it returns 0.
        const std::vector<std::function<bool(int)>> writes = {
            [&](int i) { return modbus_write_bit(viaPlain, 5, i & 1) == 1; },
            [&](int i) { return modbus_write_bit(viaGateway, 5, i & 1) == 1; },
            [](int i) { return iolb_write_outbit(0, 7, i & 1) == 0; }};
        // Warm up every path first.
        timeInTurn(500, reads);
        // Warm-up results are thrown away.
        timeInTurn(200, writes);
        // Each repeat times the reads and then the writes.
        for (int r = 0; r < Repeats; ++r) {
            const std::vector<Timing> read = timeInTurn(LatencyCount, reads);
            readPlain.add(read[0]);
            readGateway.add(read[1]);
            const std::vector<Timing> write = timeInTurn(WriteCount, writes);
            writePlain.add(write[0]);
            writeGateway.add(write[1]);
            writeLibrary.add(write[2]);
        }
        // The board and both connections are closed before the block ends, which then stops the
        // gateway and keldasim.
        iolb_board_close(0);
        disconnect(viaGateway);
        disconnect(viaPlain);
    }
    note("one card: a read of 32 coils (FC1), median and p99 of three runs of 10000, against libmodbus's server "
         "serving a plain mapping (the two read in turn)");
    print("read32_median_keldagw", readGateway.median(), "us");
    print("read32_median_libmodbus", readPlain.median(), "us");
    printFine("read32_median_ratio", readGateway.median() / readPlain.median(), "x (goal <= 1.1)");
    print("read32_p99_keldagw", readGateway.p99(), "us (goal < 1000)");
    print("read32_p99_libmodbus", readPlain.p99(), "us");
    note("a confirmed single-coil write (FC5) through keldagw, beside iolb_write_outbit on another card of the "
         "same keldasim and libmodbus's own write (the three in turn, three runs of 2000)");
    print("write_median_keldagw", writeGateway.median(), "us");
    print("write_median_iolb", writeLibrary.median(), "us");
    print("write_median_libmodbus", writePlain.median(), "us");
    // For example, an iolb write of 300 µs and a plain read of 100 µs give a budget of 420 µs.
    const double budget = writeLibrary.median() + 1.2 * readPlain.median();
    print("write_budget", budget, "us (iolb + 1.2 x libmodbus read)");
    printFine("write_over_budget", writeGateway.median() / budget, "x (goal <= 1.0)");
    print("failed_requests", double(readGateway.failed + readPlain.failed + writeGateway.failed + writeLibrary.failed), "");

    if (parser.isSet(oneCardOption))
        return 0;
    // The single-card processes are already gone; the large run starts a new keldasim and gateway.
    Sim sim(keldasim, 256);
    if (sim.ports.size() != 256)
        return 2;
    Gateway gw(keldagw, sim.ports);
    if (!gw.up) {
        std::fprintf(stderr, "bench_keldagw: not every card came up\n");
        return 2;
    }
    // Waits 2 s after all cards are up before measuring memory and idle CPU.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rssIdle = residentMiB(gw.process.pid);
    // The gateway's CPU over the idle window, as a percentage of one core.
    const double cpuBefore = threadsCpuSeconds(gw.process.pid);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double idle = (threadsCpuSeconds(gw.process.pid) - cpuBefore)
                        / std::chrono::duration<double>(Clock::now() - idleStart).count() * 100;
    int failedGateway = 0, failedPlain = 0;
    const double gatewayRate = readsPerSecond(gw.port, 256, loadSeconds, &failedGateway);
    // Taken right after the load run, while the memory grown by it is still held.
    const double rssLoaded = residentMiB(gw.process.pid);
    // The plain server has one mapping, so all 64 clients read unit 1.
    const double plainRate = readsPerSecond(plain.port, 1, loadSeconds, &failedPlain);
    note("256 cards of one keldasim behind one keldagw");
    print("rss_256_cards_idle", rssIdle, "MiB (goal < 64)");
    print("rss_256_cards_64_clients", rssLoaded, "MiB (goal < 64)");
    printFine("idle_cpu_256_cards", idle, "% of a core (goal < 1)");
    note("64 clients reading 32 coils in a loop, each of its own card, against libmodbus's server with 64 clients");
    print("reads_64_clients_keldagw", gatewayRate, "reads/s");
    print("reads_64_clients_libmodbus", plainRate, "reads/s");
    printFine("reads_64_clients_ratio", gatewayRate / plainRate, "x (goal >= 0.8)");
    print("failed_reads_64_clients", double(failedGateway + failedPlain), "");
    return 0;
}
