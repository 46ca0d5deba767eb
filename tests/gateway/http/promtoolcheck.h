#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Prometheus's own checker on a metrics page (Debian's prometheus):
// whether promtool is installed, and when it is, what it says of text
// (empty when it passes).
inline bool promtoolInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty();
}

inline QString promtoolComplaint(const QByteArray &text)
{
    QProcess check;
    check.start(QStandardPaths::findExecutable(QStringLiteral("promtool")),
                {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!check.waitForStarted(30000))
        return QStringLiteral("promtool did not start");
    check.write(text);
    check.closeWriteChannel();
    if (!check.waitForFinished(30000))
        return QStringLiteral("promtool did not finish");
    const QString said = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    return check.exitCode() == 0 ? QString() : said + QStringLiteral(" (exit %1)").arg(check.exitCode());
}
