#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/types.h>
#include <unistd.h>

// The processor time a process has used so far (utime + stime) in seconds,
// from /proc; 0 when it cannot be read.
inline double processCpuSeconds(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name may hold blanks; the fields follow its last ')'.
    const char *rest = std::strrchr(text, ')');
    unsigned long user = 0, system = 0;
    if (!rest || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return 0;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}
