#pragma once

#include "shared/recording/cardreport.h"

#include <QString>
#include <QVector>

class QIODevice;

// Reads back what CsvWriter and VcdWriter wrote, for round trips and for
// tools that load a recording. The VCD reader takes any file of scalar wires.

// Rows of a CSV recording; times stay relative to its origin.
bool readCsvRecording(QIODevice *device, QVector<CardReport> *reports, QString *error);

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
