#pragma once

#include "shared/recording/cardreport.h"
#include "shared/recording/lineselection.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class QIODevice;

// Writes a recording as a Value Change Dump: one 1-bit wire per input line
// (in0, in1, ...) and per output line (out0, ...) of the selection, numbered
// like the card's absolute lines (group * 32 + line), in one scope named
// after the card, on a 1 us timescale. Only 1-bit wires: common readers stop
// at wider signals.
class VcdWriter
{
public:
    // cardName is the card's address as the library opens it (IP:PORT, a
    // serial port) or PCIE<number>, so that the panel's exports and
    // keldactl's name a card alike.
    VcdWriter(QIODevice *device, const QString &cardName, int groupCount, const LineSelection &lines = {});

    // The header, then every line's level at time 0 (= originUs).
    void begin(qint64 originUs, const QVector<GroupLevels> &levels);
    // The header with every line unknown ('x') from time 0 until
    // restate() or each group's first report.
    void beginUnknown(qint64 originUs);
    // The lines this report changed, at its time since the origin, or a
    // microsecond after the previous change if that is later: every report
    // keeps its edges. The first report of a group whose levels were unknown
    // writes all its lines. Reports of groups beyond groupCount are ignored.
    void add(const CardReport &report);
    // From timeUs on the card's levels are not known (the link to it is
    // down, the recording paused): every line reads 'x' until restate() or
    // its group's next report. No comment says why: libsigrok stops reading
    // at a comment among the values.
    void markUnknown(qint64 timeUs);
    // The levels are known again at timeUs without a report: writes the
    // lines of unknown groups and those that differ.
    void restate(qint64 timeUs, const QVector<GroupLevels> &levels);
    // Writes out what is buffered, so that the file on disk follows the
    // recording. False if the device failed.
    bool flush();
    // Marks the end of the recording at endUs (if later than the last change)
    // and writes everything out. False if the device failed.
    bool finish(qint64 endUs);

    static QString scopeName(const QString &cardName);
    static QByteArray identifier(int wire);

private:
    void writeHeader(qint64 originUs);
    // The time of the next change: never before the last one, and a
    // microsecond after it if that is taken.
    void putNext(qint64 timeUs);
    void put(qint64 time);
    // Writes the wires of group g whose bits are set in inMask and outMask.
    void putLevels(int g, const GroupLevels &value, quint32 inMask, quint32 outMask);
    void flushIfFull();

    QIODevice *device;
    QString scope;
    int groups;
    LineSelection selection;
    qint64 origin = 0;
    qint64 lastTime = -1;
    QVector<GroupLevels> levels;
    QVector<bool> unknown;   // per group
    QVector<QByteArray> ids; // per wire (group * 64 + bit, outputs 32 on); empty if not selected
    QByteArray out;
    bool failed = false;
};
