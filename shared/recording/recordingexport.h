#pragma once

#include "shared/recording/lineselection.h"

#include <QString>
#include <QVector>

class QIODevice;
class ReportBuffer;

// A span of a recording in which the card's levels are not known (the
// recording paused, the link lost). At toUs they are known again: by the
// report there, or else as the buffer holds them then.
struct UnknownSpan
{
    qint64 fromUs = 0;
    qint64 toUs = 0;
    QString note;
};

struct ExportOptions
{
    LineSelection lines;
    // In time order, none overlapping.
    QVector<UnknownSpan> unknown;
};

// Whole-recording or span exports of a ReportBuffer. A span [fromUs, toUs] in
// host time starts at time 0 with the levels in force at fromUs (unknown if
// fromUs lies in an unknown span).
bool exportVcd(QIODevice *device, const QString &cardName, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs,
               const ExportOptions &options = {});
bool exportCsv(QIODevice *device, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs,
               const ExportOptions &options = {});
