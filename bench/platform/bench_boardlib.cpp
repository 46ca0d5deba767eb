// Confirmed output writes through KELDA_Net against the virtual board (MCU
// and TcpServer) over loopback, one in flight, and as the baseline the same
// through libmodbus (write single coil) against a libmodbus TCP server in
// this process. For comparison also the same writes to an emulated card of
// KELDA_PCIE (loaded on its own, as its functions share the names). Prints
// one figure a line.

#include "protocol/boardframe.h"
#include "platform/core/replyparser.h"
#include "tests/support/virtualboard.h"

#include <keldaboard.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each of the Rounds rounds first makes WarmUp untimed calls and then Writes timed ones; main
// prints the median, over the rounds, of each round's median and 99th percentile.
constexpr int Writes = 10000;
constexpr int Rounds = 3;
constexpr int WarmUp = 200;

// One round's figures in microseconds, filled by measure only when every call of the round
// succeeded.
struct Figures
{
    double medianUs = 0;
    double p99Us = 0;
};

// Round-trip times of Writes calls of op(i); op returns false on failure.
bool measure(const std::function<bool(int)> &op, Figures &out)
{
    // The warm-up calls are not timed, but a failing one still ends the round with false and
    // leaves out unchanged.
    for (int i = 0; i < WarmUp; ++i)
        if (!op(i))
            return false;
    std::vector<double> us;
    us.reserve(Writes);
    // Each call is timed on its own with the steady clock, so a time is one full call of op, reply
    // included when op waits for it.
    for (int i = 0; i < Writes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!op(i))
            return false;
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With Writes = 10000 the sorted times give the median at index 5000 and the 99th percentile
    // at index 9900; size times 0.99 is always below size, so the index stays in range.
    out.medianUs = us[us.size() / 2];
    out.p99Us = us[std::size_t(us.size() * 0.99)];
    return true;
}

// Works on a copy, so the caller's vector keeps its order; for an even count it takes the upper
// middle value. The vector must not be empty: main guards rawMedian and pcieMedian with empty()
// before using them.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A libmodbus TCP server on 127.0.0.1 with a port the system picks; serves
// one client until it goes.
class ModbusServer
{
public:
    // Port 0 lets the system choose one, which getsockname reads back from the listening socket.
    // The serving thread starts only when listening worked; otherwise port stays 0 and main
    // refuses to connect.
    ModbusServer()
    {
        ctx = modbus_new_tcp("127.0.0.1", 0);
        // 64 coils and no other tables, which covers coil 7 that main writes.
        mapping = modbus_mapping_new(64, 0, 0, 0);
        listenFd = ctx && mapping ? modbus_tcp_listen(ctx, 1) : -1;
        if (listenFd >= 0) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
                port = ntohs(a.sin_port);
            thread = std::thread([this] { serve(); });
        }
    }
    // The join returns only once serve has left its loop, which happens when the client goes, so
    // main closes its client before the server leaves scope.
    ~ModbusServer()
    {
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            ::close(listenFd);
        if (mapping)
            modbus_mapping_free(mapping);
        if (ctx)
            modbus_free(ctx);
    }
    int port = 0;

private:
    void serve()
    {
        // Accepts the single client on listenFd; from then on the context talks over that
        // connection.
        if (modbus_tcp_accept(ctx, &listenFd) < 0)
            return;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            // Results of 0 are skipped and the loop waits again; -1, which libmodbus returns on an
            // error or when the peer closes, ends the serving.
            const int rc = modbus_receive(ctx, query);
            if (rc > 0)
                modbus_reply(ctx, query, rc, mapping);
            else if (rc == -1)
                break;
        }
        modbus_close(ctx);
    }

    modbus_t *ctx = nullptr;
    modbus_mapping_t *mapping = nullptr;
    int listenFd = -1;
    std::thread thread;
};

// The floor that the virtual board itself sets: the same request and the
// same confirming report over a plain blocking socket, no threads, no library.
class RawClient
{
public:
    // TCP_NODELAY makes each small request frame leave at once instead of being held back by
    // Nagle's algorithm. connected records the result of connect, and main only writes when it is
    // true.
    explicit RawClient(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd); }

    bool write(std::uint8_t line, bool on)
    {
        // The nonce goes up by one per write and wraps from 255 to 0 as a uint8; only a reply
        // carrying it confirms this write.
        const std::uint8_t n = nonce++;
        const auto w = BoardRequest::writeBit(0, line, on).wire(n);
        if (::send(fd, w.data(), w.size(), 0) != ssize_t(w.size()))
            return false;
        bool done = false;
        // Reads until a State reply with this nonce shows the line at the level asked for; every
        // other reply is parsed and ignored. The parser keeps a partial frame between recv calls.
        while (!done) {
            std::uint8_t buf[256];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            // A return of 0 (peer closed) or -1 (error) fails the write.
            if (got <= 0)
                return false;
            parser.feed(buf, std::size_t(got), [&](const BoardReply &r) {
                if (r.kind() == BoardReply::Kind::State && r.requestNonce() == n
                    && ((r.outputWord() >> line) & 1u) == unsigned(on))
                    done = true;
            });
        }
        return true;
    }

    bool connected = false;

private:
    int fd = -1;
    std::uint8_t nonce = 1;
    ReplyParser parser;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The server logs every frame it moves; the figures are about the frames.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    std::vector<double> boardMedian, boardP99, modbusMedian, modbusP99, rawMedian, rawP99;

    {
        VirtualBoard board;
        if (!board.listen()) {
            std::fprintf(stderr, "virtual board: cannot listen\n");
            return 1;
        }
        const int status = iolb_board_open(board.address().c_str(), 0);
        if (status != 0) {
            std::fprintf(stderr, "iolb_board_open: %d\n", status);
            return 1;
        }
        for (int r = 0; r < Rounds; ++r) {
            Figures f;
            // Output 7 is set on for even i and off for odd i, so every write changes the line; a
            // return of 0 counts as success.
            if (!measure([](int i) { return iolb_write_outbit(0, 7, (i & 1) ? 0 : 1) == 0; }, f)) {
                std::fprintf(stderr, "iolb_write_outbit failed\n");
                return 1;
            }
            boardMedian.push_back(f.medianUs);
            boardP99.push_back(f.p99Us);
        }
        iolb_board_close(0);

        RawClient raw(board.port());
        for (int r = 0; raw.connected && r < Rounds; ++r) {
            Figures f;
            if (!measure([&raw](int i) { return raw.write(8, !(i & 1)); }, f))
                break;
            rawMedian.push_back(f.medianUs);
            rawP99.push_back(f.p99Us);
        }
    }

    {
        ModbusServer server;
        // A port of 0 means the server did not listen, so no client is made and the program ends
        // with status 1.
        modbus_t *client = server.port ? modbus_new_tcp("127.0.0.1", server.port) : nullptr;
        if (!client || modbus_connect(client) != 0) {
            std::fprintf(stderr, "libmodbus: cannot connect\n");
            return 1;
        }
        for (int r = 0; r < Rounds; ++r) {
            Figures f;
            // modbus_write_bit returns the number of coils written, which is 1 on success.
            if (!measure([client](int i) { return modbus_write_bit(client, 7, (i & 1) ? 0 : 1) == 1; }, f)) {
                std::fprintf(stderr, "modbus_write_bit failed\n");
                return 1;
            }
            modbusMedian.push_back(f.medianUs);
            modbusP99.push_back(f.p99Us);
        }
        modbus_close(client);
        modbus_free(client);
    }

    const double bm = median(boardMedian), bp = median(boardP99);
    const double mm = median(modbusMedian), mp = median(modbusP99);
    std::printf("boardlib_write_outbit_median: %.1f us\n", bm);
    std::printf("boardlib_write_outbit_p99: %.1f us (goal < 1000 us)\n", bp);
    std::printf("modbus_write_coil_median: %.1f us\n", mm);
    std::printf("modbus_write_coil_p99: %.1f us\n", mp);
    std::printf("boardlib_vs_modbus_median_ratio: %.2f x (goal <= 2.00 x)\n", bm / mm);
    // KELDA_PCIE beside KELDA_Net: its own copies of the functions, looked up
    // in its own file.
    std::vector<double> pcieMedian, pcieP99;
    // RTLD_LOCAL keeps this library's iolb_ functions out of the global symbol scope, so they do
    // not clash with KELDA_Net's of the same names; they are called only through the dlsym
    // pointers. If the file will not load or any lookup fails, the emulated figures are left out.
    if (void *pcie = ::dlopen(KELDA_PCIE_FILE, RTLD_NOW | RTLD_LOCAL)) {
        using Open = int (*)(const char *, unsigned short);
        using Close = int (*)(unsigned short);
        using Write = int (*)(unsigned short, unsigned short, unsigned char);
        auto open = reinterpret_cast<Open>(::dlsym(pcie, "iolb_board_open"));
        auto close = reinterpret_cast<Close>(::dlsym(pcie, "iolb_board_close"));
        auto write = reinterpret_cast<Write>(::dlsym(pcie, "iolb_write_outbit"));
        if (open && close && write && open("PCIE", 0) == 0) {
            for (int r = 0; r < Rounds; ++r) {
                Figures f;
                if (!measure([write](int i) { return write(0, 7, (i & 1) ? 0 : 1) == 0; }, f))
                    break;
                pcieMedian.push_back(f.medianUs);
                pcieP99.push_back(f.p99Us);
            }
            close(0);
        }
        ::dlclose(pcie);
    }

    if (!rawMedian.empty()) {
        std::printf("virtual_board_floor_median: %.1f us (plain blocking socket, no library)\n", median(rawMedian));
        std::printf("virtual_board_floor_p99: %.1f us\n", median(rawP99));
    }
    if (!pcieMedian.empty()) {
        std::printf("pcie_emulated_write_outbit_median: %.1f us\n", median(pcieMedian));
        std::printf("pcie_emulated_write_outbit_p99: %.1f us\n", median(pcieP99));
    }
    std::printf("writes_per_round: %d\nrounds: %d\n", Writes, Rounds);
    return 0;
}
