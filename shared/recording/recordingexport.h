#pragma once

#include <QString>

class QIODevice;
class ReportBuffer;

// Whole-recording or span exports of a ReportBuffer. A span [fromUs, toUs] in
// host time starts at time 0 with the levels in force at fromUs.
bool exportVcd(QIODevice *device, const QString &cardName, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs);
bool exportCsv(QIODevice *device, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs);
