#pragma once

#include "shared/recording/cardreport.h"

#include <QByteArray>

class QIODevice;

// Writes one row per report: time_us (since the origin), frame, group, and
// the input and output words as 0x-prefixed hex.
class CsvWriter
{
public:
    explicit CsvWriter(QIODevice *device);

    void begin(qint64 originUs);
    void add(const CardReport &report);
    // Writes out what is buffered. False if the device failed.
    bool flush();
    // Writes everything out. False if the device failed.
    bool finish();

    static QByteArray header();
    static QByteArray row(const CardReport &report, qint64 originUs);

private:
    QIODevice *device;
    qint64 origin = 0;
    QByteArray out;
    bool failed = false;
};
