/*
 * Reads recordings back in two formats. CSV rows, as the CSV writer puts them out, become reports
 * and optional notes; VCD text becomes one change list per declared one-bit wire. Both stop at the
 * first malformed row or token and leave the reason in error if it is given, and what was read
 * until then stays in the output. The CSV header, with or without the note column, decides how
 * every row is split.
 */
#include "shared/recording/recordingreader.h"

#include <QHash>
#include <QIODevice>
#include <QList>

#include <cctype>

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool parseHexWord(const QByteArray &field, quint32 *word)
{
    // Needs the 0x or 0X prefix; the rest is read as base 16 and refused if it does not fit 32
    // bits.
    if (!field.startsWith("0x") && !field.startsWith("0X"))
        return false;
    bool ok = false;
    const qulonglong value = field.mid(2).toULongLong(&ok, 16);
    if (!ok || value > 0xFFFFFFFFull)
        return false;
    *word = quint32(value);
    return true;
}

bool parseTimescale(const QByteArray &text, qint64 *ns)
{
    // Blanks are removed, so "100 us" and "100us" read alike; the leading digits are the count and
    // the rest is the unit, so 100us gives 100000 ns per tick.
    QByteArray t = text.simplified();
    t.replace(' ', "");
    int digits = 0;
    while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits])))
        ++digits;
    bool ok = false;
    const qint64 number = t.left(digits).toLongLong(&ok);
    if (!ok || number <= 0)
        return false;
    const QByteArray unit = t.mid(digits);
    qint64 scale = 0;
    if (unit == "s")
        scale = 1000000000;
    else if (unit == "ms")
        scale = 1000000;
    else if (unit == "us")
        scale = 1000;
    else if (unit == "ns")
        scale = 1;
    else
        return false; // finer than a nanosecond: not something a card records
    *ns = number * scale;
    return true;
}

} // namespace

bool readCsvRecording(QIODevice *device, QVector<CardReport> *reports, QString *error, QVector<CsvNote> *notes)
{
    reports->clear();
    if (notes)
        notes->clear();
    const QByteArray headerLine = device->readLine().trimmed();
    // The note column decides the split: with it a row has at least six fields, without it exactly
    // five.
    const bool withNotes = headerLine == "time_us,frame,group,inputs,outputs,note";
    if (!withNotes && headerLine != "time_us,frame,group,inputs,outputs")
        return fail(error, QStringLiteral("line 1: not a recording header"));
    int lineNo = 1;
    while (!device->atEnd()) {
        ++lineNo;
        const QByteArray line = device->readLine().trimmed();
        if (line.isEmpty())
            continue;
        const auto bad = [&] { return fail(error, QStringLiteral("line %1: not a report row").arg(lineNo)); };
        QList<QByteArray> f = line.split(',');
        QByteArray note;
        if (withNotes) {
            if (f.size() < 6)
                return bad();
            // The note is the rest of the line, quoted if it holds a comma.
            note = line.mid(f[0].size() + f[1].size() + f[2].size() + f[3].size() + f[4].size() + 5);
            // Quotes are stripped and doubled quotes undone only when the note begins with one, so
            // 5,,0,0x0,0x0,"a,b" gives the note a,b; a note that opens a quote but does not close
            // it is refused.
            if (note.startsWith('"')) {
                if (note.size() < 2 || !note.endsWith('"'))
                    return bad();
                note = note.mid(1, note.size() - 2).replace("\"\"", "\"");
            }
            f = f.mid(0, 5);
        } else if (f.size() != 5) {
            return bad();
        }
        CardReport r;
        bool okTime = false, okGroup = false;
        r.timeUs = f[0].toLongLong(&okTime);
        const uint group = f[2].toUInt(&okGroup);
        okGroup = okGroup && group <= 0xFFFF;
        r.group = quint16(group);
        const bool hasLevels = okGroup && parseHexWord(f[3], &r.inputs) && parseHexWord(f[4], &r.outputs);
        if (!okTime)
            return bad();
        if (f[1].isEmpty()) {
            // No frame: a note, with a group's levels or with no levels at all.
            const bool noLevels = f[2].isEmpty() && f[3].isEmpty() && f[4].isEmpty();
            if (note.isEmpty() || (!hasLevels && !noLevels))
                return bad();
            if (notes)
                notes->append({r.timeUs, reports->size(), hasLevels, hasLevels ? r.group : quint16(0),
                               hasLevels ? GroupLevels{r.inputs, r.outputs} : GroupLevels{},
                               QString::fromUtf8(note)});
            continue;
        }
        bool okFrame = false;
        r.frame = f[1].toUInt(&okFrame);
        // A report row needs a frame, a group, both words and an empty note.
        if (!okFrame || !hasLevels || !note.isEmpty())
            return bad();
        reports->append(r);
    }
    return true;
}

const VcdSignal *VcdTrace::find(const QString &name) const
{
    for (const VcdSignal &s : signalList) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

bool readVcdRecording(QIODevice *device, VcdTrace *trace, QString *error)
{
    *trace = VcdTrace();
    // simplified folds all whitespace into single spaces, so the file becomes one flat list of
    // words whatever its line breaks.
    const QList<QByteArray> tokens = device->readAll().simplified().split(' ');
    QHash<QByteArray, QVector<int>> byId; // one identifier may name several wires
    QStringList scopes;
    qint64 now = 0;
    bool inDefinitions = true;
    auto section = [&](int &i) {
        // Collects the words of a $keyword ... $end section.
        QList<QByteArray> words;
        for (++i; i < tokens.size() && tokens[i] != "$end"; ++i)
            words.append(tokens[i]);
        return words;
    };
    for (int i = 0; i < tokens.size(); ++i) {
        const QByteArray &tok = tokens[i];
        if (tok.isEmpty())
            continue;
        if (inDefinitions) {
            if (tok == "$scope") {
                const QList<QByteArray> w = section(i);
                // A scope's name is its second word, after the type; $upscope pops one, and the
                // joined path becomes the scope of each wire declared inside it.
                scopes.append(w.size() >= 2 ? QString::fromLatin1(w[1]) : QString());
            } else if (tok == "$upscope") {
                section(i);
                if (!scopes.isEmpty())
                    scopes.removeLast();
            } else if (tok == "$var") {
                const QList<QByteArray> w = section(i);
                if (w.size() < 4)
                    return fail(error, QStringLiteral("a $var without type, size, identifier and name"));
                if (w[1] != "1")
                    return fail(error, QStringLiteral("wire %1 is not 1 bit wide").arg(QString::fromLatin1(w[3])));
                // The identifier maps to the wire's index in signalList; a later $var with the
                // same identifier adds another index, and each change then goes to all of them.
                byId[w[2]].append(trace->signalList.size());
                trace->signalList.append({scopes.join(QLatin1Char('.')), QString::fromLatin1(w[3]), {}});
            } else if (tok == "$timescale") {
                if (!parseTimescale(section(i).join(' '), &trace->timescaleNs))
                    return fail(error, QStringLiteral("unsupported timescale"));
            } else if (tok == "$enddefinitions") {
                section(i);
                inDefinitions = false;
            } else if (tok.startsWith('$')) {
                section(i);
            } else {
                return fail(error, QStringLiteral("unexpected '%1' among the definitions").arg(QString::fromLatin1(tok)));
            }
            continue;
        }
        if (tok == "$dumpvars" || tok == "$dumpon" || tok == "$dumpoff" || tok == "$dumpall" || tok == "$end")
            continue;
        if (tok == "$comment") {
            section(i);
            continue;
        }
        if (tok.startsWith('#')) {
            bool ok = false;
            const qint64 t = tok.mid(1).toLongLong(&ok);
            // Times may repeat but never go back; endTime ends as the last timestamp seen.
            if (!ok || t < now)
                return fail(error, QStringLiteral("bad or backward timestamp '%1'").arg(QString::fromLatin1(tok)));
            now = t;
            trace->endTime = t;
            continue;
        }
        // A scalar change is the value character followed at once by the identifier, so 1! sets
        // the wires named ! to 1 at the current time; vector changes such as b101 are refused.
        const char value = char(std::tolower(static_cast<unsigned char>(tok[0])));
        if (value != '0' && value != '1' && value != 'x' && value != 'z')
            return fail(error, QStringLiteral("unsupported value change '%1'").arg(QString::fromLatin1(tok)));
        const auto it = byId.constFind(tok.mid(1));
        if (it == byId.constEnd())
            return fail(error, QStringLiteral("change of an undeclared wire '%1'").arg(QString::fromLatin1(tok)));
        for (const int index : *it)
            trace->signalList[index].changes.append({now, value});
    }
    if (inDefinitions)
        return fail(error, QStringLiteral("no $enddefinitions"));
    return true;
}
