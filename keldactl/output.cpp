/*
 * Writes to standard output go through stdio, and each result passes through check(), which keeps
 * the errno of the first failure in a file-wide variable. finish() flushes last and, on any loss,
 * prints that reason and turns a success status into Exit::Failure while leaving other statuses as
 * they were.
 */
#include "keldactl/output.h"

#include "keldactl/ctloptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The reason of the first failure: later ones repeat it.
int firstError = 0;

bool check(bool written)
{
    if (!written && firstError == 0)
        firstError = errno != 0 ? errno : EIO;
    return firstError == 0 && !std::ferror(stdout);
}

} // namespace

namespace StdOut {

bool write(const QByteArray &bytes)
{
    // Cleared first, so that a short write that leaves errno at zero is reported as EIO rather
    // than as a stale errno.
    errno = 0;
    return check(std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout) == std::size_t(bytes.size()));
}

bool line(const QString &text)
{
    return write(text.toLocal8Bit() + '\n');
}

bool flush()
{
    errno = 0;
    return check(std::fflush(stdout) == 0);
}

int finish(int status)
{
    if (flush())
        return status;
    std::fprintf(stderr, "keldactl: writing standard output failed: %s\n",
                 std::strerror(firstError != 0 ? firstError : EIO));
    return status == Exit::Ok ? Exit::Failure : status;
}

} // namespace StdOut
