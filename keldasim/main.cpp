/*
 * Starts the headless simulator: prepares the process, sets up the Qt application, reads the
 * options, then opens the server with an output queue on standard output and runs it.
 */
#include "shared/eventlog/eventlog.h"
#include "shared/eventlog/headlessprocess.h"
#include "keldasim/simoptions.h"
#include "keldasim/simserver.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // The serving thread takes SIGINT and SIGTERM through a signalfd.
    prepareHeadlessProcess();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldasim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDA_VERSION));

    const ParseResult parsed = parseOptions(QCoreApplication::arguments());
    if (!parsed.options) {
        // Help and version texts come back with exit code 0 and go to standard output; errors go
        // to standard error with their code.
        std::fputs(qPrintable(parsed.message + QLatin1Char('\n')), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }

    OutputQueue output(STDOUT_FILENO, QByteArrayLiteral("keldasim"));
    SimServer server(*parsed.options, output);
    QString error;
    if (!server.open(error)) {
        std::fputs(qPrintable(error + QLatin1Char('\n')), stderr);
        return 1;
    }
    server.run();
    return 0;
}
