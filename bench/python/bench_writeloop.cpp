// The C side of the Python module's write benchmark: confirmed writes of one
// output through KELDA_Net in one loop, each timed, against the card at the
// address given. Prints the median and the 99th percentile.
//
//     bench_writeloop 127.0.0.1:8088 [WRITES]

#include <keldaboard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s ADDRESS:PORT [WRITES]\n", argv[0]);
        return 2;
    }
    const int writes = argc == 3 ? std::atoi(argv[2]) : 10000;
    if (writes < 1) {
        std::fprintf(stderr, "%s: WRITES must be 1 or more\n", argv[0]);
        return 2;
    }
    const int status = iolb_board_open(argv[1], 0);
    if (status != 0) {
        std::fprintf(stderr, "%s: iolb_board_open %s: %d\n", argv[0], argv[1], status);
        return 1;
    }
    std::vector<double> us;
    us.reserve(std::size_t(writes));
    int failed = 0;
    for (int i = 0; i < writes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        failed = iolb_write_outbit(0, 7, (i & 1) ? 0 : 1);
        const auto t1 = std::chrono::steady_clock::now();
        if (failed != 0)
            break;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    iolb_board_close(0);
    if (failed != 0) {
        std::fprintf(stderr, "%s: iolb_write_outbit: %d\n", argv[0], failed);
        return 1;
    }
    std::sort(us.begin(), us.end());
    std::printf("c_write_median: %.1f us\n", us[us.size() / 2]);
    std::printf("c_write_p99: %.1f us\n", us[std::size_t(double(us.size()) * 0.99)]);
    return 0;
}
