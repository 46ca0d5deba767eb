#include "shared/eventlog/eventlog.h"
#include "keldasim/simoptions.h"
#include "keldasim/simserver.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // The serving thread takes these through a signalfd; every thread
    // started from here inherits the mask.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A client is a descriptor: take every one the system allows, not the
    // shell's soft limit (often 1024).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldasim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDA_VERSION));

    const ParseResult parsed = parseOptions(QCoreApplication::arguments());
    if (!parsed.options) {
        std::fputs(qPrintable(parsed.message + QLatin1Char('\n')), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }

    OutputQueue output(STDOUT_FILENO, QByteArrayLiteral("keldasim"), parsed.options->log);
    SimServer server(*parsed.options, output);
    QString error;
    if (!server.open(error)) {
        std::fputs(qPrintable(error + QLatin1Char('\n')), stderr);
        return 1;
    }
    server.run();
    return 0;
}
