#pragma once

// What sigrok-cli (libsigrok's VCD input, a reader nobody here wrote) makes
// of a VCD file: shared by the tests of the writers and of keldactl.

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

// The edges of one wire as sigrok-cli reads the file, "1@0 0@1500 ...", its
// own identifiers looked up by name; wires, if given, gets how many wires it
// declares. On failure problem says why.
inline QStringList sigrokEdges(const QString &vcd, const QString &wire, QString *problem, int *wires = nullptr)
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
    if (wires)
        *wires = text.count(QStringLiteral("$var wire 1 "));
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
