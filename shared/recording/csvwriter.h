#pragma once

#include "shared/recording/cardreport.h"
#include "shared/recording/lineselection.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class QIODevice;

// Writes one row per report: time_us (since the origin), frame, group, the
// input and output words as 0x-prefixed hex, and an empty note. Rows that
// are no report have no frame and say what they are in the note: the levels
// at the start ("start") or known again ("known"), or that the levels are unknown from then on until
// the next row of a group with levels ("link lost", ...; no group, no words).
// A selection other than all clears the bits of the other lines and leaves
// out the groups with none selected.
class CsvWriter
{
public:
    explicit CsvWriter(QIODevice *device, const LineSelection &lines = {});

    // The header, then one row per group with its levels at the origin.
    void begin(qint64 originUs, const QVector<GroupLevels> &levels);
    // The header, then a row saying the levels are unknown at the origin.
    void beginUnknown(qint64 originUs, const QString &note);
    void add(const CardReport &report);
    // A row saying that the levels are unknown from timeUs on.
    void markUnknown(qint64 timeUs, const QString &note);
    // Rows with every group's levels at timeUs, known again without a report.
    void restate(qint64 timeUs, const QVector<GroupLevels> &levels, const QString &note = QString::fromLatin1(KnownNote));
    // Writes out what is buffered. False if the device failed.
    bool flush();
    // Writes everything out. False if the device failed.
    bool finish();

    static QByteArray header();
    static QByteArray row(const CardReport &report, qint64 originUs);
    static QByteArray levelsRow(qint64 time, int group, const GroupLevels &levels, const QString &note);
    static QByteArray unknownRow(qint64 time, const QString &note);

    static constexpr const char *StartNote = "start";
    static constexpr const char *KnownNote = "known";

private:
    bool selected(int group) const;
    void append(const QByteArray &row);

    QIODevice *device;
    LineSelection selection;
    qint64 origin = 0;
    QByteArray out;
    bool failed = false;
};
