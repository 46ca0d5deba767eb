#include "shared/recording/vcdwriter.h"

#include <QDateTime>
#include <QIODevice>

#include <algorithm>

namespace {

constexpr int FlushBytes = 64 * 1024;

} // namespace

VcdWriter::VcdWriter(QIODevice *device, const QString &cardName, int groupCount)
    : device(device)
    , scope(scopeName(cardName))
    , groups(std::max(groupCount, 1))
{
    ids.reserve(groups * 2 * LinesPerGroup);
    for (int wire = 0; wire < groups * 2 * LinesPerGroup; ++wire)
        ids.append(identifier(wire));
}

QString VcdWriter::scopeName(const QString &cardName)
{
    // Scope names are single tokens: no blanks, and readers disagree on dots
    // and colons, so keep letters, digits and underscores.
    QString name;
    for (const QChar c : cardName)
        name += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('_') ? c : QLatin1Char('_');
    return name.isEmpty() ? QStringLiteral("card") : name;
}

QByteArray VcdWriter::identifier(int wire)
{
    // Printable characters '!' to '~', shortest first.
    QByteArray id;
    do {
        id.append(char('!' + wire % 94));
        wire /= 94;
    } while (wire > 0);
    return id;
}

void VcdWriter::begin(qint64 originUs, const QVector<GroupLevels> &initial)
{
    origin = originUs;
    lastTime = 0;
    levels = initial;
    levels.resize(groups);

    out += "$date " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + " $end\n";
    out += "$version KELDA recording $end\n";
    out += "$timescale 1 us $end\n";
    out += "$scope module " + scope.toLatin1() + " $end\n";
    for (int g = 0; g < groups; ++g) {
        for (int bit = 0; bit < LinesPerGroup; ++bit)
            out += "$var wire 1 " + ids[(2 * g) * LinesPerGroup + bit] + " in"
                   + QByteArray::number(g * LinesPerGroup + bit) + " $end\n";
        for (int bit = 0; bit < LinesPerGroup; ++bit)
            out += "$var wire 1 " + ids[(2 * g + 1) * LinesPerGroup + bit] + " out"
                   + QByteArray::number(g * LinesPerGroup + bit) + " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int g = 0; g < groups; ++g) {
        for (int bit = 0; bit < LinesPerGroup; ++bit) {
            out += (levels[g].inputs >> bit & 1u) ? '1' : '0';
            out += ids[(2 * g) * LinesPerGroup + bit] + '\n';
        }
        for (int bit = 0; bit < LinesPerGroup; ++bit) {
            out += (levels[g].outputs >> bit & 1u) ? '1' : '0';
            out += ids[(2 * g + 1) * LinesPerGroup + bit] + '\n';
        }
    }
    out += "$end\n";
    flushIfFull();
}

void VcdWriter::put(qint64 timeUs)
{
    if (timeUs != lastTime) {
        out += '#' + QByteArray::number(timeUs) + '\n';
        lastTime = timeUs;
    }
}

void VcdWriter::add(const CardReport &report)
{
    if (report.group >= groups)
        return;
    GroupLevels &now = levels[report.group];
    const quint32 inChanged = now.inputs ^ report.inputs;
    const quint32 outChanged = now.outputs ^ report.outputs;
    if (!inChanged && !outChanged)
        return;
    // Time never runs backwards in the file. Readers keep only the last value
    // of a wire per timestamp, and the library may deliver a burst of reports
    // within one microsecond: each report that changes something gets a time
    // of its own, a microsecond after the previous one if need be, so that no
    // edge vanishes.
    put(std::max(report.timeUs - origin, lastTime + 1));
    const int base = 2 * report.group * LinesPerGroup;
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        if (inChanged >> bit & 1u) {
            out += (report.inputs >> bit & 1u) ? '1' : '0';
            out += ids[base + bit] + '\n';
        }
    }
    for (int bit = 0; bit < LinesPerGroup; ++bit) {
        if (outChanged >> bit & 1u) {
            out += (report.outputs >> bit & 1u) ? '1' : '0';
            out += ids[base + LinesPerGroup + bit] + '\n';
        }
    }
    now = {report.inputs, report.outputs};
    flushIfFull();
}

void VcdWriter::flushIfFull()
{
    if (out.size() < FlushBytes)
        return;
    if (!failed && device->write(out) != out.size())
        failed = true;
    out.clear();
}

bool VcdWriter::flush()
{
    if (!failed && !out.isEmpty() && device->write(out) != out.size())
        failed = true;
    out.clear();
    return !failed;
}

bool VcdWriter::finish(qint64 endUs)
{
    if (endUs - origin > lastTime)
        put(endUs - origin);
    return flush();
}
