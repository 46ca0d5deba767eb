#pragma once

#include "shared/recording/cardreport.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class QIODevice;

// Writes a recording as a Value Change Dump: one 1-bit wire per input line
// (in0, in1, ...) and per output line (out0, ...), numbered like the card's
// absolute lines (group * 32 + line), in one scope named after the card, on a
// 1 us timescale. Only 1-bit wires: common readers stop at wider signals.
class VcdWriter
{
public:
    VcdWriter(QIODevice *device, const QString &cardName, int groupCount);

    // The header, then every line's level at time 0 (= originUs).
    void begin(qint64 originUs, const QVector<GroupLevels> &levels);
    // The lines this report changed, at its time since the origin, or a
    // microsecond after the previous change if that is later: every report
    // keeps its edges. Reports of groups beyond groupCount are ignored.
    void add(const CardReport &report);
    // Writes out what is buffered, so that the file on disk follows the
    // recording. False if the device failed.
    bool flush();
    // Marks the end of the recording at endUs (if later than the last change)
    // and writes everything out. False if the device failed.
    bool finish(qint64 endUs);

    static QString scopeName(const QString &cardName);
    static QByteArray identifier(int wire);

private:
    void put(qint64 timeUs);
    void flushIfFull();

    QIODevice *device;
    QString scope;
    int groups;
    qint64 origin = 0;
    qint64 lastTime = -1;
    QVector<GroupLevels> levels;
    QVector<QByteArray> ids;
    QByteArray out;
    bool failed = false;
};
