#pragma once

#include "shared/recording/cardreport.h"

#include <QString>
#include <QVector>

class QIODevice;

// Reads back what CsvWriter and VcdWriter wrote, for round trips and for
// tools that load a recording. The VCD reader takes any file of scalar wires.

// A row of a CSV recording that is no report: the levels of a group known
// without a report (at the start: "start"), or, without levels, that they are
// unknown from then on.
struct CsvNote
{
    qint64 timeUs = 0;
    int reportsBefore = 0; // report rows above it
    bool hasLevels = false;
    quint16 group = 0;
    GroupLevels levels;
    QString text;
};

// The report rows of a CSV recording, and its other rows in notes if given;
// times stay relative to its origin. Takes files without the note column too.
bool readCsvRecording(QIODevice *device, QVector<CardReport> *reports, QString *error,
                      QVector<CsvNote> *notes = nullptr);

struct VcdChange
{
    qint64 time = 0;  // in timescale units
    char value = '0'; // '0', '1', 'x' or 'z'
};

struct VcdSignal
{
    QString scope;
    QString name;
    QVector<VcdChange> changes; // in file order, the $dumpvars values first
};

struct VcdTrace
{
    qint64 timescaleNs = 1000; // length of one time unit
    qint64 endTime = 0;        // the last timestamp in the file
    QVector<VcdSignal> signalList;

    const VcdSignal *find(const QString &name) const;
};

bool readVcdRecording(QIODevice *device, VcdTrace *trace, QString *error);
