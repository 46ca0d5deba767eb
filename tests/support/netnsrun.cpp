/*
 * Re-runs a test inside a private network through an external runner, and writes the keldasim card
 * file for the discovery peer. An environment variable marks the inner run so that it runs the
 * test directly.
 */
#include "tests/support/netnsrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdio>

namespace {

// Set on the re-run, so that it does not re-run itself again.
const char insideVariable[] = "KELDA_NETNS_INSIDE";

} // namespace

int runInPrivateNetwork(int argc, char *argv[], const QString &peerCommand, const std::function<int()> &inside)
{
    if (qEnvironmentVariableIsSet(insideVariable))
        return inside();
    const QString netnsRun = qEnvironmentVariable("KELDA_NETNS_RUN");
    if (netnsRun.isEmpty() || !QFileInfo(netnsRun).isExecutable()) {
        std::fprintf(stderr, "no netns-run: skipped\n");
        return 77;
    }
    // The runner gets the peer command, then runs env to set the marker and restart this program
    // with its own arguments: prog -v becomes env KELDA_NETNS_INSIDE=1 prog -v.
    QStringList args{QStringLiteral("--peer"), peerCommand, QStringLiteral("--"), QStringLiteral("env"),
                     QStringLiteral("%1=1").arg(QLatin1String(insideVariable)), QString::fromLocal8Bit(argv[0])};
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(netnsRun, args);
    // No limit here: ctest's time-out catches a hang.
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit)
        return 1;
    if (run.exitCode() == 77)
        std::fprintf(stderr, "no private network here: skipped\n");
    return run.exitCode();
}

QString keldasimDiscoveryPeer(const QString &keldasim, const QStringList &macs, const QString &folder)
{
    QFile config(QDir(folder).filePath(QStringLiteral("cards.ini")));
    if (!config.open(QIODevice::WriteOnly))
        return QString();
    // Two MACs give the sections [card0] and [card1], each with its own mac key.
    for (int c = 0; c < macs.size(); ++c)
        config.write(QStringLiteral("[card%1]\nmac=%2\n").arg(c).arg(macs.at(c)).toUtf8());
    if (!config.flush())
        return QString();
    // $NETNS_SELF is left for the peer's shell to expand.
    return QStringLiteral("exec '%1' -n %2 -p 0 -l \"$NETNS_SELF\" --discovery --log none -c '%3'")
        .arg(keldasim)
        .arg(macs.size())
        .arg(config.fileName());
}
