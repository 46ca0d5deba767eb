/*
 * Runs a mosquitto broker as a child process for tests, along with helpers that run command line
 * tools and make test certificates. start finds a free port by briefly listening on port 0, then
 * startOn writes mosquitto.conf into the broker's temporary folder, starts mosquitto on it and
 * reads its merged output into log until " running" shows. The chosen port stays in listenPort, so
 * later starts reuse it. stop, kill and output each add whatever is still readable to log.
 * writePasswords and makeCertificates both go through runTool, which waits for the tool to end and
 * counts a nonzero exit as failure.
 */
#include "tests/keldagw/mqtt/mqttbroker.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {

// Upper bound in milliseconds on each wait for a child process to start, finish or become ready.
constexpr int HangMs = 30000;

// The system picks an unused port for port 0, and probe releases it when destroyed, so the port is
// free only at that moment; 0 means address could not be bound here.
quint16 freeTcpPort(const QString &address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        return 0;
    return probe.serverPort();
}

} // namespace

MqttBroker::MqttBroker()
{
    // mosquitto logs to stderr (log_dest stderr), so merging lets startOn find " running" with a
    // single readAll.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

MqttBroker::~MqttBroker()
{
    stop();
}

bool MqttBroker::start()
{
    // A port set by setPort or kept from an earlier successful start is tried once, with no retry,
    // so clients and the gateway keep the same address across restarts.
    if (listenPort != 0)
        return startOn(listenPort);
    // Another program may take the port between the look and the start.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A failed startOn (the port taken in between, or the broker exiting) moves on to a fresh
        // port, for at most five tries.
        const quint16 port = freeTcpPort(listen);
        if (port != 0 && startOn(port)) {
            // Stored only on success, so after five failures the next start still looks for a free
            // port.
            listenPort = port;
            return true;
        }
    }
    return false;
}

bool MqttBroker::startOn(quint16 port)
{
    // Rewritten on every start, so setConfig lines take effect at the next start and a stopped
    // broker can come back with another configuration.
    QFile config(dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    QStringList lines{QStringLiteral("listener %1 %2").arg(port).arg(listen),
                      QStringLiteral("persistence false"),
                      QStringLiteral("log_dest stderr"),
                      QStringLiteral("log_type error"),
                      QStringLiteral("log_type warning"),
                      QStringLiteral("log_type notice"),
                      QStringLiteral("log_type information"),
                      // As root it would change to the user mosquitto, who cannot read the test's folder.
                      QStringLiteral("user root")};
    // The lines are joined before searching, so an "allow_anonymous false" anywhere in extra
    // replaces the default of letting clients in without a password.
    if (!extra.join(QLatin1Char('\n')).contains(QLatin1String("allow_anonymous")))
        lines << QStringLiteral("allow_anonymous true");
    lines << extra;
    config.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    config.close();
    // Cleared so that " running" from an earlier run cannot end the wait below; from here on
    // output() holds only this run.
    log.clear();
    process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config.fileName()});
    if (!process.waitForStarted(HangMs))
        return false;
    const QDeadlineTimer deadline(HangMs);
    // Polls in 100 ms steps: true once " running" appears, false as soon as mosquitto exits (a
    // taken port, a bad configuration), or false after HangMs.
    while (!deadline.hasExpired()) {
        process.waitForReadyRead(100);
        log += process.readAll();
        if (log.contains(" running"))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

void MqttBroker::stop()
{
    endProcess(process);
    // Read after the process has ended, so output() also holds the broker's last lines.
    log += process.readAll();
}

void MqttBroker::kill()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(HangMs);
    log += process.readAll();
}

QByteArray MqttBroker::output()
{
    log += process.readAll();
    return log;
}

void MqttBroker::reload()
{
    // processId() is 0 when no process runs, and kill with pid 0 would signal the whole process
    // group, hence the check.
    if (process.state() != QProcess::NotRunning)
        ::kill(pid_t(process.processId()), SIGHUP);
}

bool MqttBroker::writePasswords(const QString &name, const QList<QPair<QString, QString>> &users)
{
    const QString path = dir.filePath(name);
    // Removed first so that users from an earlier call do not stay in the file; mosquitto_passwd
    // -b adds or updates one user in a file that must already exist, hence the empty file.
    QFile::remove(path);
    QFile empty(path);
    if (!empty.open(QIODevice::WriteOnly))
        return false;
    empty.close();
    // One mosquitto_passwd per user, stopping at the first failure, which leaves the users before
    // it in the file.
    for (const auto &[user, password] : users) {
        if (!runTool(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-b"), path, user, password}))
            return false;
    }
    return true;
}

void endProcess(QProcess &process)
{
    // Does nothing when no process runs; otherwise terminate sends SIGTERM, and kill follows only
    // if the process has not ended within HangMs.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(HangMs))
        process.kill();
    process.waitForFinished(HangMs);
}

bool runTool(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // A tool still running after HangMs is killed and counts as a failure; its output is not read.
    if (!tool.waitForFinished(HangMs)) {
        tool.kill();
        tool.waitForFinished(HangMs);
        return false;
    }
    // Read before the exit check, so the caller gets the output and the warning shows it even when
    // the tool fails.
    const QByteArray said = tool.readAll();
    if (output)
        *output = said;
    // Both a crash and a nonzero exit code count as failure.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning("%s: %s", qPrintable(program), said.constData());
        return false;
    }
    return true;
}

bool makeCertificates(const QString &folder)
{
    const QDir dir(folder);
    // Each file lives in folder: NAME.key, NAME.crt, and for signed ones NAME.csr and NAME.ext.
    const auto path = [&dir](const QString &name) { return dir.filePath(name); };
    // One openssl req -x509 call makes an unencrypted key (-nodes) and a self-signed certificate
    // valid for two days, with the common name set to name.
    const auto selfSigned = [&](const QString &name) {
        return runTool(QStringLiteral("openssl"),
                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                        QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=%1").arg(name), QStringLiteral("-keyout"), path(name + QStringLiteral(".key")),
                        QStringLiteral("-out"), path(name + QStringLiteral(".crt"))});
    };
    // Writes the extension file, makes a key and request with openssl req, then signs it with
    // ca.crt and ca.key; an empty subjectAltName gives a clientAuth certificate instead of one for
    // host names. -CAcreateserial makes the serial file on the first signing.
    const auto signedBy = [&](const QString &name, const QString &subjectAltName) {
        QFile ext(path(name + QStringLiteral(".ext")));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write(subjectAltName.isEmpty() ? QByteArray("extendedKeyUsage=clientAuth\n")
                                           : "subjectAltName=" + subjectAltName.toUtf8() + '\n');
        ext.close();
        return runTool(QStringLiteral("openssl"),
                       {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(name), QStringLiteral("-keyout"),
                        path(name + QStringLiteral(".key")), QStringLiteral("-out"), path(name + QStringLiteral(".csr"))})
               && runTool(QStringLiteral("openssl"),
                          {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-days"), QStringLiteral("2"),
                           QStringLiteral("-in"), path(name + QStringLiteral(".csr")), QStringLiteral("-CA"),
                           path(QStringLiteral("ca.crt")), QStringLiteral("-CAkey"), path(QStringLiteral("ca.key")),
                           QStringLiteral("-CAcreateserial"), QStringLiteral("-extfile"), ext.fileName(),
                           QStringLiteral("-out"), path(name + QStringLiteral(".crt"))});
    };
    // Order matters: ca must exist before any signedBy call, and the && chain stops at the first
    // step that fails.
    return selfSigned(QStringLiteral("ca")) && selfSigned(QStringLiteral("other-ca"))
           && signedBy(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1,IP:::1,DNS:localhost,IP:198.51.100.1"))
           && signedBy(QStringLiteral("elsewhere"), QStringLiteral("DNS:elsewhere.invalid"))
           && signedBy(QStringLiteral("client"), QString());
}
