#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects the debug stream, and the warnings apart from it, for the lifetime
// of the object; neither reaches the console meanwhile. Messages may come from
// any thread, so the collected lines are read through copies.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    QStringList warnings() const;
    int indexOf(const QString &line) const { return lines().indexOf(line); }

private:
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QStringList debugLines;
    QStringList warningLines;
    QtMessageHandler previousHandler;
    LogCapture *previousCapture;
};
