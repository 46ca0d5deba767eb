#pragma once

// keldactl as a child process, and what tests read from its files: shared by
// the keldactl tests.

#include "tests/shared/recording/sigrokreader.h"

#include "shared/recording/cardreport.h"
#include "shared/recording/recordingreader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>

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

inline bool readVcdFile(const QString &path, VcdTrace *trace, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    return readVcdRecording(&file, trace, error);
}

// The arguments of a table row: a word that is a key of addresses becomes
// -a and its address, "@absent" -a and a port on 127.0.0.1 where nothing
// listens, and each key of names within a word its value.
inline QStringList expandArguments(const QStringList &row, const QList<QPair<QString, QString>> &addresses,
                                   const QList<QPair<QString, QString>> &names = {})
{
    QStringList args;
    for (const QString &a : row) {
        const auto address = std::find_if(addresses.begin(), addresses.end(), [&](const auto &p) { return p.first == a; });
        if (address != addresses.end()) {
            args << QStringLiteral("-a") << address->second;
        } else if (a == QLatin1String("@absent")) {
            args << QStringLiteral("-a") << QStringLiteral("127.0.0.1:%1").arg(closedPort());
        } else {
            QString word = a;
            for (const auto &[key, value] : names)
                word.replace(key, value);
            args << word;
        }
    }
    return args;
}
