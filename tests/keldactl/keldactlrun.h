#pragma once

// keldactl as a child process, and what tests read from its files: shared by
// the keldactl tests.

#include "shared/recording/cardreport.h"
#include "shared/recording/recordingreader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

struct Outcome
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline QProcessEnvironment environment(const QStringList &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : extra) {
        const int eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

inline void startKeldactl(QProcess &process, const QStringList &arguments, const QStringList &env = {})
{
    process.setProcessEnvironment(environment(env));
    process.start(QStringLiteral(KELDACTL), arguments);
}

inline Outcome keldactl(const QStringList &arguments, const QStringList &env = {})
{
    QProcess process;
    startKeldactl(process, arguments, env);
    Outcome outcome;
    // Hang catchers only.
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(10000);
        outcome.err = "keldactl did not finish";
        return outcome;
    }
    outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

inline QString describe(const Outcome &o)
{
    return QStringLiteral("status %1\nstdout: %2\nstderr: %3")
        .arg(o.status)
        .arg(QString::fromUtf8(o.out.left(2000)), QString::fromUtf8(o.err.left(2000)));
}

// A port on 127.0.0.1 where nothing listens.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Edges of one wire as sigrok-cli reads the VCD: "1@0 0@1500 ...", with its
// own identifiers looked up by name.
inline QStringList sigrokEdges(const QString &vcd, const QString &wire, QString *problem)
{
    const QString sigrok = QStandardPaths::findExecutable(QStringLiteral("sigrok-cli"));
    if (sigrok.isEmpty()) {
        *problem = QStringLiteral("sigrok-cli is not installed (scripts/setup installs it)");
        return {};
    }
    QProcess p;
    p.start(sigrok, {QStringLiteral("-I"), QStringLiteral("vcd"), QStringLiteral("-i"), vcd, QStringLiteral("-O"),
                     QStringLiteral("vcd")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        *problem = QStringLiteral("sigrok-cli failed: %1").arg(QString::fromUtf8(p.readAllStandardError()));
        return {};
    }
    const QString text = QString::fromLatin1(p.readAllStandardOutput());
    const QRegularExpression declaration(QStringLiteral("\\$var wire 1 (\\S+) %1 \\$end").arg(wire));
    const QString id = declaration.match(text).captured(1);
    if (id.isEmpty()) {
        *problem = QStringLiteral("sigrok-cli shows no wire %1").arg(wire);
        return {};
    }
    QStringList edges;
    qint64 now = 0;
    const int from = text.indexOf(QStringLiteral("$enddefinitions"));
    for (const QString &token : text.mid(from).split(QRegularExpression(QStringLiteral("\\s+")))) {
        if (token.startsWith(QLatin1Char('#')))
            now = token.mid(1).toLongLong();
        else if (token.size() > 1 && token.mid(1) == id)
            edges << QStringLiteral("%1@%2").arg(token[0]).arg(now);
    }
    return edges;
}

inline QVector<CardReport> readCsvFile(const QString &path, QVector<CsvNote> *notes = nullptr)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    QVector<CardReport> rows;
    QString error;
    if (!file.open(QIODevice::ReadOnly) || !readCsvRecording(&file, &rows, &error, notes))
        return {};
    return rows;
}

// The file a recording goes to until it ends (TARGET.XXXXXX.part beside
// TARGET); empty if there is none.
inline QString partFile(const QString &target)
{
    const QFileInfo info(target);
    const QStringList parts = info.dir().entryList({info.fileName() + QStringLiteral(".??????.part")}, QDir::Files);
    return parts.size() == 1 ? info.dir().filePath(parts.first()) : QString();
}

// Whether the file at path (if any) holds a whole line yet.
inline bool readsLine(const QString &path)
{
    QFile file(path);
    return !path.isEmpty() && file.open(QIODevice::ReadOnly) && file.readAll().contains('\n');
}
