/*
 * Builds VCD text in the byte buffer out and hands it to the device once it reaches 64 KiB, or on
 * flush() and finish(). The constructor gives identifiers to selected wires only; writeHeader()
 * declares just those, and every later write skips a wire with an empty identifier. levels and
 * unknown hold each group's last written state, so setGroup() writes only the changed bits, or
 * every selected bit of a group that was unknown. begin() or beginUnknown() must come first, since
 * they set the origin that every later time is measured from.
 */
#include "shared/recording/vcdwriter.h"

#include <QDateTime>
#include <QIODevice>

#include <algorithm>

namespace {

constexpr int FlushBytes = 64 * 1024;

// The wire of a group's input or output bit, in the order they are declared.
int wireOf(int group, bool output, int bit)
{
    // Each group takes two blocks of LinesPerGroup wires, inputs then outputs. With 32 lines per
    // group, output bit 3 of group 1 is (2 + 1) * 32 + 3 = 99.
    return (2 * group + (output ? 1 : 0)) * LinesPerGroup + bit;
}

} // namespace

VcdWriter::VcdWriter(QIODevice *device, const QString &cardName, int groupCount, const LineSelection &lines)
    : device(device)
    , scope(scopeName(cardName))
    , groups(std::max(groupCount, 1))
    , selection(lines)
    , unknown(groups, false)
{
    // Identifiers go to the selected wires only, shortest first.
    ids.resize(groups * 2 * LinesPerGroup);
    // next counts only selected wires, so identifiers stay dense and short however sparse the
    // selection is.
    int next = 0;
    for (int g = 0; g < groups; ++g) {
        for (const bool output : {false, true}) {
            const quint32 mask = output ? selection.outputMask(g) : selection.inputMask(g);
            for (int bit = 0; bit < LinesPerGroup; ++bit) {
                if (mask >> bit & 1u)
                    ids[wireOf(g, output, bit)] = identifier(next++);
            }
        }
    }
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
    // This is base 94 with the least significant digit first. Wire 0 gives '!', wire 93 gives '~',
    // and wire 94 gives '!' followed by '"'. The do-while ensures wire 0 still gets one character.
    do {
        id.append(char('!' + wire % 94));
        wire /= 94;
    } while (wire > 0);
    return id;
}

void VcdWriter::writeHeader(qint64 originUs)
{
    origin = originUs;
    // lastTime 0 matches the '#0' the header ends with, so a later put(0) writes no second '#0'.
    lastTime = 0;
    out += "$date " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + " $end\n";
    out += "$version KELDA recording $end\n";
    out += "$timescale 1 us $end\n";
    out += "$scope module " + scope.toLatin1() + " $end\n";
    for (int g = 0; g < groups; ++g) {
        for (const bool output : {false, true}) {
            for (int bit = 0; bit < LinesPerGroup; ++bit) {
                const QByteArray &id = ids[wireOf(g, output, bit)];
                if (!id.isEmpty())
                    out += "$var wire 1 " + id + (output ? " out" : " in")
                           + QByteArray::number(g * LinesPerGroup + bit) + " $end\n";
            }
        }
    }
    out += "$upscope $end\n$enddefinitions $end\n#0\n";
}

void VcdWriter::begin(qint64 originUs, const QVector<GroupLevels> &initial)
{
    writeHeader(originUs);
    levels = initial;
    levels.resize(groups);
    unknown.fill(false);
    out += "$dumpvars\n";
    for (int g = 0; g < groups; ++g)
        putLevels(g, levels[g], ~0u, ~0u);
    out += "$end\n";
    flushIfFull();
}

void VcdWriter::beginUnknown(qint64 originUs)
{
    writeHeader(originUs);
    levels.fill(GroupLevels(), groups);
    out += "$dumpvars\n";
    for (const QByteArray &id : qAsConst(ids)) {
        if (!id.isEmpty())
            out += 'x' + id + '\n';
    }
    out += "$end\n";
    unknown.fill(true);
    flushIfFull();
}

void VcdWriter::put(qint64 time)
{
    if (time != lastTime) {
        out += '#' + QByteArray::number(time) + '\n';
        lastTime = time;
    }
}

void VcdWriter::putNext(qint64 timeUs)
{
    // Readers keep only the last value of a wire per timestamp, and the
    // library may deliver a burst of reports within one microsecond: each
    // change gets a time of its own so that no edge vanishes.
    put(std::max(timeUs - origin, lastTime + 1));
}

void VcdWriter::putLevels(int g, const GroupLevels &value, quint32 inMask, quint32 outMask)
{
    for (const bool output : {false, true}) {
        const quint32 mask = output ? outMask : inMask;
        const quint32 word = output ? value.outputs : value.inputs;
        for (int bit = 0; bit < LinesPerGroup; ++bit) {
            const QByteArray &id = ids[wireOf(g, output, bit)];
            if ((mask >> bit & 1u) && !id.isEmpty()) {
                out += (word >> bit & 1u) ? '1' : '0';
                out += id + '\n';
            }
        }
    }
}

void VcdWriter::setGroup(int g, const GroupLevels &now, qint64 timeUs, bool *timed)
{
    quint32 inMask = selection.inputMask(g);
    quint32 outMask = selection.outputMask(g);
    // For a known group, only bits that differ from the last written levels stay in the masks. An
    // unknown group keeps the whole selection, so every line leaves 'x'.
    if (!unknown[g]) {
        inMask &= levels[g].inputs ^ now.inputs;
        outMask &= levels[g].outputs ^ now.outputs;
    }
    levels[g] = now;
    unknown[g] = false;
    if (!inMask && !outMask)
        return;
    // timed is shared across groups in restate(), so one timestamp precedes all changes of that
    // call, and none is written when nothing changed.
    if (!*timed) {
        putNext(timeUs);
        *timed = true;
    }
    putLevels(g, now, inMask, outMask);
}

void VcdWriter::add(const CardReport &report)
{
    if (report.group >= groups)
        return;
    bool timed = false;
    setGroup(report.group, {report.inputs, report.outputs}, report.timeUs, &timed);
    flushIfFull();
}

void VcdWriter::markUnknown(qint64 timeUs)
{
    // The timestamp is written only before the first 'x', so a call when every group is already
    // unknown writes nothing.
    bool first = true;
    for (int g = 0; g < groups; ++g) {
        if (unknown[g])
            continue;
        unknown[g] = true;
        for (const bool output : {false, true}) {
            for (int bit = 0; bit < LinesPerGroup; ++bit) {
                const QByteArray &id = ids[wireOf(g, output, bit)];
                if (id.isEmpty())
                    continue;
                if (first) {
                    putNext(timeUs);
                    first = false;
                }
                out += 'x' + id + '\n';
            }
        }
    }
    flushIfFull();
}

void VcdWriter::restate(qint64 timeUs, const QVector<GroupLevels> &known)
{
    bool timed = false;
    // known.value(g) gives default levels for groups beyond the end of the vector.
    for (int g = 0; g < groups; ++g)
        setGroup(g, known.value(g), timeUs, &timed);
    flushIfFull();
}

void VcdWriter::flushIfFull()
{
    if (out.size() < FlushBytes)
        return;
    // After one failed write nothing more is sent, but the buffer is still cleared, so memory
    // stays bounded.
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
    // Ends after the last change even when the recording stopped on it:
    // libsigrok takes the last timestamp as the end and drops what changed
    // there.
    put(std::max(endUs - origin, lastTime + 1));
    return flush();
}
