// A user of the board access library, driven line by line from standard input
// by the end-to-end scripts. Each command answers one line: "ok ..." or
// "fail ...".
//
//   open <address> <comno>          iolb_board_open
//   set <bitno> <level>             iolb_write_outbit (confirmed)
//   outport                         prints the output word
//   wait-input <line> <level> <ms>  until a callback shows the input line at level
//   wait-output <line> <level> <ms> until a callback shows the output line at level;
//                                   prints the milliseconds it took
//   delayoff <unit> <count>         iolb_write_delayOff
//   pulse <port> <positive> <count> <t+> <t-> <first>
//   edges <line> <ms> [count]       waits ms milliseconds (or until the output line
//                                   has changed count times), then prints its changes
//                                   since the last pulse command as "t=level" pairs
//                                   (ms since that command)
//   words                           prints the output words reported since the last
//                                   pulse command, in order, in hex
//   close                           iolb_board_close
#include "platform/api/keldaboard.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Observed
{
    std::mutex mutex;
    std::condition_variable changed;
    unsigned inputs = 0;
    unsigned outputs = 0;
    bool any = false;
    std::vector<std::pair<Clock::time_point, unsigned>> outputHistory;
    unsigned outputsBeforeHistory = 0;
};

Observed observed;

void onReport(void *, unsigned, unsigned group, unsigned in, unsigned out, unsigned, unsigned, unsigned)
{
    if (group != 0)
        return;
    std::lock_guard<std::mutex> lock(observed.mutex);
    observed.inputs = in;
    observed.outputs = out;
    observed.any = true;
    observed.outputHistory.emplace_back(Clock::now(), out);
    observed.changed.notify_all();
}

template<typename Pred>
bool waitFor(int ms, Pred pred)
{
    std::unique_lock<std::mutex> lock(observed.mutex);
    return observed.changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned short comno = 0;
    Clock::time_point pulseStart = Clock::now();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty())
            continue;
        if (cmd == "open") {
            std::string address;
            in >> address >> comno;
            const int rc = iolb_board_open(address.c_str(), comno);
            if (rc == 0)
                iolb_board_setcallback(comno, onReport, nullptr);
            std::printf("%s %d\n", rc == 0 ? "ok" : "fail", rc);
        } else if (cmd == "set") {
            unsigned bit = 0, level = 0;
            in >> bit >> level;
            const int rc = iolb_write_outbit(comno, static_cast<unsigned short>(bit), static_cast<unsigned char>(level));
            std::printf("%s %d\n", rc == 0 ? "ok" : "fail", rc);
        } else if (cmd == "outport") {
            std::printf("ok %08x\n", iolb_read_outport(comno, 0));
        } else if (cmd == "wait-input" || cmd == "wait-output") {
            unsigned bit = 0, level = 0;
            int ms = 0;
            in >> bit >> level >> ms;
            const bool input = cmd == "wait-input";
            const auto start = Clock::now();
            const bool seen = waitFor(ms, [&] {
                const unsigned word = input ? observed.inputs : observed.outputs;
                return observed.any && ((word >> bit) & 1u) == level;
            });
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            std::printf("%s %lld\n", seen ? "ok" : "fail", static_cast<long long>(took));
        } else if (cmd == "delayoff") {
            unsigned unit = 0, count = 0;
            in >> unit >> count;
            const int rc = iolb_write_delayOff(comno, static_cast<unsigned char>(unit), static_cast<unsigned char>(count));
            std::printf("%s %d\n", rc == 0 ? "ok" : "fail", rc);
        } else if (cmd == "pulse") {
            unsigned port = 0, positive = 0, count = 0, tp = 0, tn = 0, first = 0;
            in >> port >> positive >> count >> tp >> tn >> first;
            {
                std::lock_guard<std::mutex> lock(observed.mutex);
                observed.outputHistory.clear();
                observed.outputsBeforeHistory = observed.outputs;
                pulseStart = Clock::now();
            }
            const int rc = iolb_board_pulser_pulse(comno, static_cast<unsigned short>(port),
                                                   static_cast<unsigned char>(positive),
                                                   static_cast<unsigned short>(count), static_cast<unsigned short>(tp),
                                                   static_cast<unsigned short>(tn), static_cast<unsigned short>(first));
            std::printf("%s %d\n", rc == 0 ? "ok" : "fail", rc);
        } else if (cmd == "edges") {
            unsigned bit = 0;
            int ms = 0, count = -1;
            in >> bit >> ms;
            if (!(in >> count))
                count = -1;
            waitFor(ms, [bit, count] {
                unsigned last = (observed.outputsBeforeHistory >> bit) & 1u;
                int changes = 0;
                for (const auto &entry : observed.outputHistory) {
                    const unsigned level = (entry.second >> bit) & 1u;
                    changes += level != last ? 1 : 0;
                    last = level;
                }
                return count >= 0 && changes >= count;
            });
            std::lock_guard<std::mutex> lock(observed.mutex);
            std::string text;
            int last = -1;
            for (const auto &entry : observed.outputHistory) {
                const int level = (entry.second >> bit) & 1u;
                if (level == last)
                    continue;
                last = level;
                const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(entry.first - pulseStart).count();
                text += " " + std::to_string(t) + "=" + std::to_string(level);
            }
            std::printf("ok%s\n", text.c_str());
        } else if (cmd == "words") {
            std::lock_guard<std::mutex> lock(observed.mutex);
            std::string text;
            char word[10];
            for (const auto &entry : observed.outputHistory) {
                std::snprintf(word, sizeof word, " %08x", entry.second);
                text += word;
            }
            std::printf("ok%s\n", text.c_str());
        } else if (cmd == "close") {
            iolb_board_setcallback(comno, nullptr, nullptr);
            std::printf("ok %d\n", iolb_board_close(comno));
        } else {
            std::printf("fail unknown command\n");
        }
    }
    return 0;
}
