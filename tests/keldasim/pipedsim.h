#pragma once

// keldasim as a child process on plain pipes the test holds itself: its
// output is read only when the test says so (QProcess would take it whenever
// the event loop runs), and its standard input's flags can be looked at after
// it has gone.

#include <QByteArray>
#include <QByteArrayList>
#include <QStringList>

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

class PipedSim
{
public:
    PipedSim() = default;
    PipedSim(const PipedSim &) = delete;
    PipedSim &operator=(const PipedSim &) = delete;
    ~PipedSim()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, childIn})
            if (fd >= 0)
                ::close(fd);
    }

    bool start(const QStringList &arguments)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<std::string> words{KELDASIM};
        for (const QString &argument : arguments)
            words.push_back(argument.toStdString());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, KELDASIM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        childIn = input[0]; // kept: the same open file as the child's standard input
        in = input[1];
        out = output[0];
        if (failed != 0)
            pid = -1;
        return failed == 0;
    }

    bool write(const QByteArray &text)
    {
        for (int at = 0; at < text.size();) {
            const ssize_t n = ::write(in, text.constData() + at, std::size_t(text.size() - at));
            if (n <= 0)
                return false;
            at += int(n);
        }
        return true;
    }

    // The next line of output, without its newline; empty at the end or when
    // nothing came for a long while.
    QByteArray readLine()
    {
        for (;;) {
            const int end = buffer.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = buffer.left(end);
                buffer.remove(0, end + 1);
                return line;
            }
            if (!fill())
                return QByteArray();
        }
    }

    // Everything up to the end of the output, line by line.
    QByteArrayList readToTheEnd()
    {
        QByteArrayList lines;
        while (fill()) {
        }
        for (const QByteArray &line : buffer.split('\n'))
            lines << line;
        buffer.clear();
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // The exit status, or -1 if it did not end normally within the time-out.
    int wait()
    {
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }

    // Bytes waiting in the output pipe, and what the pipe holds at most:
    // the two are equal once keldasim cannot write any more.
    int outputWaiting() const
    {
        int waiting = 0;
        return ::ioctl(out, FIONREAD, &waiting) == 0 ? waiting : -1;
    }
    int outputCapacity() const { return ::fcntl(out, F_GETPIPE_SZ); }
    // Bytes written to standard input that keldasim has not read yet.
    int inputWaiting() const
    {
        int waiting = 0;
        return ::ioctl(childIn, FIONREAD, &waiting) == 0 ? waiting : -1;
    }

    // The most memory keldasim has held at once so far, in KiB.
    qint64 peakKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    pid_t pid = -1;
    int in = -1;
    int childIn = -1;

private:
    bool fill()
    {
        pollfd ready{out, POLLIN, 0};
        if (::poll(&ready, 1, 30000) <= 0)
            return false;
        char chunk[1 << 16];
        const ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, int(n));
        return true;
    }

    int out = -1;
    QByteArray buffer;
};
