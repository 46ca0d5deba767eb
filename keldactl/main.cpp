// keldactl: a KELDA card from the shell. Loads the board access library of
// the transport at run time, from its own folder.

#include "keldactl/cardcommands.h"
#include "keldactl/ctloptions.h"
#include "keldactl/discoverycommands.h"
#include "keldactl/output.h"
#include "keldactl/stopsignals.h"
#include "keldactl/streamcommands.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

namespace {

bool verboseRun = false;

// Qt's debug lines (the discovery client's among them) only with -v: a failure
// is one line on standard error.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !verboseRun)
        return;
    std::fprintf(stderr, "keldactl: %s\n", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists: watch and record take SIGINT and SIGTERM as
    // events (see StopSignals). Other commands keep the default.
    std::unique_ptr<StopSignals> stop;
    for (int i = 1; i < argc; ++i) {
        const QByteArray word(argv[i]);
        if (word == "watch" || word == "record") {
            stop = std::make_unique<StopSignals>();
            break;
        }
    }
    qInstallMessageHandler(messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldactl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDA_VERSION));

    CtlOptions options;
    if (const auto done = parseCommandLine(QCoreApplication::arguments(), &options))
        return StdOut::finish(*done);
    verboseRun = options.verbose;

    if (const auto status = runCardCommand(options))
        return StdOut::finish(*status);
    if (stop) {
        if (const auto status = runStreamCommand(options, *stop))
            return StdOut::finish(*status);
    }
    if (const auto status = runDiscoveryCommand(options))
        return StdOut::finish(*status);
    return usageError(QStringLiteral("unknown command: %1").arg(options.command));
}
