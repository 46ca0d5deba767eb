/*
 * Builds CSV rows as bytes and keeps them in a buffer until about 64 KiB gather, then writes them
 * to the device in one call. begin or beginUnknown comes first: each puts out the header and sets
 * the origin that every later time is measured from. After one failed write the writer stays
 * failed, so later flushes drop their bytes and report false.
 */
#include "shared/recording/csvwriter.h"

#include <QIODevice>

namespace {

constexpr int FlushBytes = 64 * 1024;

QByteArray hexWord(quint32 word)
{
    // Eight upper-case hex digits, zero-padded: 0xab becomes 0x000000AB.
    return "0x" + QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

// A note as one CSV field: quoted when it holds a comma or a quote, on one line.
QByteArray noteField(const QString &note)
{
    // simplified() folds newlines and runs of blanks into single spaces, so a note never breaks
    // the row; quotes inside are doubled, so a"b is written as "a""b".
    QByteArray text = note.simplified().toUtf8();
    if (!text.contains(',') && !text.contains('"'))
        return text;
    text.replace('"', "\"\"");
    return '"' + text + '"';
}

} // namespace

CsvWriter::CsvWriter(QIODevice *device, const LineSelection &lines)
    : device(device)
    , selection(lines)
{
}

QByteArray CsvWriter::header()
{
    return "time_us,frame,group,inputs,outputs,note\n";
}

QByteArray CsvWriter::row(const CardReport &report, qint64 originUs)
{
    // The frame column is filled and the note left empty: a reader tells a report row from a note
    // row by its frame.
    return QByteArray::number(report.timeUs - originUs) + ',' + QByteArray::number(report.frame) + ','
           + QByteArray::number(report.group) + ',' + hexWord(report.inputs) + ',' + hexWord(report.outputs)
           + ",\n";
}

QByteArray CsvWriter::levelsRow(qint64 time, int group, const GroupLevels &levels, const QString &note)
{
    return QByteArray::number(time) + ",," + QByteArray::number(group) + ',' + hexWord(levels.inputs) + ','
           + hexWord(levels.outputs) + ',' + noteField(note) + '\n';
}

QByteArray CsvWriter::unknownRow(qint64 time, const QString &note)
{
    return QByteArray::number(time) + ",,,,," + noteField(note) + '\n';
}

bool CsvWriter::selected(int group) const
{
    return selection.inputMask(group) || selection.outputMask(group);
}

void CsvWriter::append(const QByteArray &row)
{
    out += row;
    if (out.size() >= FlushBytes)
        flush();
}

void CsvWriter::begin(qint64 originUs, const QVector<GroupLevels> &levels)
{
    origin = originUs;
    out += header();
    restate(originUs, levels, QString::fromLatin1(StartNote));
}

void CsvWriter::beginUnknown(qint64 originUs, const QString &note)
{
    origin = originUs;
    out += header();
    markUnknown(originUs, note);
}

void CsvWriter::add(const CardReport &report)
{
    if (!selected(report.group))
        return;
    // The copy keeps only the selected lines' bits; the report itself stays as given.
    CardReport masked = report;
    masked.inputs &= selection.inputMask(report.group);
    masked.outputs &= selection.outputMask(report.group);
    append(row(masked, origin));
}

void CsvWriter::markUnknown(qint64 timeUs, const QString &note)
{
    append(unknownRow(timeUs - origin, note));
}

void CsvWriter::restate(qint64 timeUs, const QVector<GroupLevels> &levels, const QString &note)
{
    for (int g = 0; g < levels.size(); ++g) {
        if (selected(g))
            append(levelsRow(timeUs - origin, g,
                             {levels[g].inputs & selection.inputMask(g), levels[g].outputs & selection.outputMask(g)},
                             note));
    }
}

bool CsvWriter::flush()
{
    // A short write marks the writer failed; the buffer is cleared either way, so those bytes are
    // lost.
    if (!failed && !out.isEmpty() && device->write(out) != out.size())
        failed = true;
    out.clear();
    return !failed;
}

bool CsvWriter::finish()
{
    return flush();
}
