#include "shared/recording/csvwriter.h"

#include <QIODevice>

namespace {

constexpr int FlushBytes = 64 * 1024;

QByteArray hexWord(quint32 word)
{
    return "0x" + QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

} // namespace

CsvWriter::CsvWriter(QIODevice *device)
    : device(device)
{
}

QByteArray CsvWriter::header()
{
    return "time_us,frame,group,inputs,outputs\n";
}

QByteArray CsvWriter::row(const CardReport &report, qint64 originUs)
{
    return QByteArray::number(report.timeUs - originUs) + ',' + QByteArray::number(report.frame) + ','
           + QByteArray::number(report.group) + ',' + hexWord(report.inputs) + ',' + hexWord(report.outputs)
           + '\n';
}

void CsvWriter::begin(qint64 originUs)
{
    origin = originUs;
    out += header();
}

void CsvWriter::add(const CardReport &report)
{
    out += row(report, origin);
    if (out.size() >= FlushBytes) {
        if (!failed && device->write(out) != out.size())
            failed = true;
        out.clear();
    }
}

bool CsvWriter::flush()
{
    return finish();
}

bool CsvWriter::finish()
{
    if (!failed && !out.isEmpty() && device->write(out) != out.size())
        failed = true;
    out.clear();
    return !failed;
}
