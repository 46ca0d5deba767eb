#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Debian's mosquitto broker as a child process, on a free port of
// 127.0.0.1 (or of the address given), with a configuration file of its own
// in a folder of its own. Without persistence: a restart loses every
// retained message and session.
class MqttBroker
{
public:
    MqttBroker();
    ~MqttBroker();

    // Extra configuration lines, for the next start: TLS files, a password
    // file ("password_file" with "allow_anonymous false").
    void setConfig(const QStringList &lines) { extra = lines; }
    void setAddress(const QString &address) { listen = address; }
    // A port of the caller's choice, instead of a free one.
    void setPort(quint16 port) { listenPort = port; }

    // The first start picks the port; later ones keep it. False, with the
    // broker's output in error(), when it did not come up.
    bool start();
    // SIGTERM, and waits for the end.
    void stop();
    // SIGKILL: no goodbye to anyone.
    void kill();
    // SIGHUP: reads its password file again.
    void reload();

    quint16 port() const { return listenPort; }
    qint64 processId() const { return process.processId(); }
    QString folder() const { return dir.path(); }
    QString file(const QString &name) const { return dir.filePath(name); }
    // Everything it has said so far.
    QByteArray output();

    // A password file for user names and passwords, made by mosquitto_passwd.
    bool writePasswords(const QString &name, const QList<QPair<QString, QString>> &users);

private:
    bool startOn(quint16 port);

    QTemporaryDir dir;
    QProcess process;
    QString listen = QStringLiteral("127.0.0.1");
    QStringList extra;
    quint16 listenPort = 0;
    QByteArray log;
};

// SIGTERM, then SIGKILL if it does not end in time; waits for the end.
void endProcess(QProcess &process);

// Runs one command line tool to its end; false unless it exits with 0.
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

// A throw-away CA and the certificates of one test, made by openssl in
// folder (each NAME.crt with NAME.key): ca, the CA; server, for 127.0.0.1,
// ::1 and localhost; elsewhere, signed by the CA too but for another host
// name; client, a client certificate; other-ca, a CA that signed nothing.
bool makeCertificates(const QString &folder);
