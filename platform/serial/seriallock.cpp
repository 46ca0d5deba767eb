/*
 * Takes a lock file for a serial port in the first usable lock folder, creating it exclusively and
 * filling it with details of the owner. A file left by a process that is gone is removed, and
 * creation is tried once more. The lock lasts as long as the SerialLock object, whose destructor
 * deletes the file and closes its descriptor.
 */
#include "platform/serial/seriallock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The folders Qt looks in, in its order; the first readable one that has the
// file, or else the first writable one, is used.
const char *const LockFolders[] = {
    "/var/lock",
    "/etc/locks",
    "/var/spool/locks",
    "/var/spool/uucp",
    "/tmp",
    "/var/tmp",
    "/var/lock/lockdev",
    "/run/lock",
};

std::string firstLine(const char *file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string programName()
{
    char buffer[4096];
    // readlink adds no terminator, so the string is built from n bytes; only the name after the
    // last slash is kept.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buffer, std::size_t(n));
    return path.substr(path.rfind('/') + 1);
}

std::string lockContents()
{
    // gethostname may leave an over-long name unterminated; the zeroed buffer and the size minus
    // one keep a terminator.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string machine = firstLine("/var/lib/dbus/machine-id");
    if (machine.empty())
        machine = firstLine("/etc/machine-id");
    // One field a line, in the order pid, program, host, machine id, boot id; an unreadable source
    // leaves its line empty.
    return std::to_string(::getpid()) + '\n' + programName() + '\n' + host + '\n' + machine + '\n'
           + firstLine("/proc/sys/kernel/random/boot_id") + '\n';
}

bool heldByLiveProcess(const std::string &path)
{
    const std::string pidLine = firstLine(path.c_str());
    const long pid = std::strtol(pidLine.c_str(), nullptr, 10);
    // An empty or non-numeric first line gives pid 0 here.
    if (pid <= 0) {
        // Half written by someone else, or not a lock of this kind: see
        // whether its owner still holds it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // If the exclusive flock fails, another descriptor is taken to hold the file; when it
        // succeeds, close releases the lock again.
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    }
    // Signal 0 only tests the pid: EPERM means the process exists under another user, so it counts
    // as live.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

std::string SerialLock::lockFilePath(const std::string &portName)
{
    std::string name = portName;
    // Slashes become underscores, so the port "/dev/ttyUSB0" gives "LCK.._dev_ttyUSB0".
    for (char &c : name)
        if (c == '/')
            c = '_';
    for (const char *folder : LockFolders) {
        if (::access(folder, R_OK) != 0)
            continue;
        const std::string file = std::string(folder) + "/LCK.." + name;
        // An existing lock in a readable folder is chosen even when that folder is not writable,
        // so a lock taken by another program is found.
        if (::access(file.c_str(), F_OK) == 0 || ::access(folder, W_OK) == 0)
            return file;
    }
    return std::string();
}

std::unique_ptr<SerialLock> SerialLock::acquire(const std::string &portName)
{
    const std::string path = lockFilePath(portName);
    if (path.empty())
        return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes creation the test: only one process can create the file.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            const std::string text = lockContents();
            if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
                ::unlink(path.c_str());
                ::close(fd);
                return nullptr;
            }
            return std::unique_ptr<SerialLock>(new SerialLock(fd, path));
        }
        // Any error other than EEXIST, or a lock whose owner is alive, gives up; otherwise the
        // stale file is removed and the second attempt creates it, and a failure on that attempt
        // ends in null.
        if (errno != EEXIST || heldByLiveProcess(path))
            return nullptr;
        ::unlink(path.c_str()); // stale: its process is gone
    }
    return nullptr;
}

SerialLock::SerialLock(int fd, std::string path)
    : fd(fd)
    , filePath(std::move(path))
{
}

SerialLock::~SerialLock()
{
    ::unlink(filePath.c_str());
    ::close(fd);
}
