#pragma once

// A program of the suite run by a benchmark: its standard output is read a
// line at a time by a thread of its own (so the child never blocks on a full
// pipe), and with input its standard input takes commands (keldasim's
// --control); and a process's processor time as /proc tells it.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// utime + stime of a process, in seconds; 0 when it cannot be read.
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

// Time on a processor of every thread of a process, in seconds, to the
// nanosecond (/proc/PID/task/*/schedstat): what the clock ticks of
// processCpuSeconds cannot tell apart in a mostly idle program.
inline double threadsCpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir)
        return 0;
    unsigned long long total = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = tasks + "/" + entry->d_name + "/schedstat";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1)
                total += ns;
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return double(total) / 1e9;
}

class ChildProcess
{
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments, bool input = false)
    {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (input && ::pipe2(in, O_CLOEXEC) != 0))
            return;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (input)
                ::dup2(in[0], STDIN_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (input) {
            ::close(in[0]);
            commands = in[1];
        }
        stream = ::fdopen(out[0], "r");
        reader = std::thread([this] {
            char line[1024];
            while (std::fgets(line, sizeof line, stream)) {
                std::lock_guard<std::mutex> lock(mutex);
                lines.emplace_back(line);
                arrived.notify_all();
            }
        });
    }

    ~ChildProcess() { stop(); }

    // One line to the child's standard input (given input).
    void send(const std::string &command)
    {
        const std::string line = command + "\n";
        for (std::size_t done = 0; commands >= 0 && done < line.size();) {
            const ssize_t n = ::write(commands, line.data() + done, line.size() - done);
            if (n <= 0)
                return;
            done += std::size_t(n);
        }
    }

    // SIGTERM, then waits; the exit status (-1 if it did not exit normally).
    int stop()
    {
        int status = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int raw = 0;
            if (::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw))
                status = WEXITSTATUS(raw);
            pid = -1;
        }
        if (commands >= 0) {
            ::close(commands);
            commands = -1;
        }
        if (reader.joinable())
            reader.join();
        if (stream) {
            std::fclose(stream);
            stream = nullptr;
        }
        return status;
    }

    // Waits up to timeoutMs until count lines have matched; those lines.
    std::vector<std::string> waitForLines(const std::function<bool(const std::string &)> &match, std::size_t count,
                                          int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<std::string> found;
        arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            found.clear();
            for (const std::string &line : lines) {
                if (match(line))
                    found.push_back(line);
            }
            return found.size() >= count;
        });
        return found;
    }

    pid_t pid = -1;

private:
    FILE *stream = nullptr;
    int commands = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
};
