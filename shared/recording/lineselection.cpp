/*
 * Keeps a selection as two flags, for every input and every output, plus one 32-bit mask per group
 * for lines named one by one; setting a flag clears that kind's masks. parse builds on none() and
 * the add methods. toString walks the masks back into ranges that parse reads again. Equality
 * compares group by group, so trailing zero words do not count.
 */
#include "shared/recording/lineselection.h"

#include "shared/recording/cardreport.h"

#include <QStringList>

#include <algorithm>

namespace {

std::optional<int> lineNumber(const QString &digits)
{
    // At most five digits and only 0-9, so no sign, blank or overflow reaches toInt; 65536 to
    // 99999 pass this check and are refused against MaxLine below.
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const int n = digits.toInt();
    if (n > LineSelection::MaxLine)
        return std::nullopt;
    return n;
}

// "in0-7,in9" from the selected lines of one kind.
void appendRanges(QStringList &items, const QString &kind, int highest, bool (LineSelection::*has)(int) const,
                  const LineSelection &selection)
{
    for (int line = 0; line <= highest; ++line) {
        if (!(selection.*has)(line))
            continue;
        int last = line;
        while (last < highest && (selection.*has)(last + 1))
            ++last;
        items << (last == line ? kind + QString::number(line) : QStringLiteral("%1%2-%3").arg(kind).arg(line).arg(last));
        line = last;
    }
}

} // namespace

LineSelection LineSelection::none()
{
    LineSelection s;
    s.allInputs = false;
    s.allOutputs = false;
    return s;
}

std::optional<LineSelection> LineSelection::parse(const QString &text, QString *error)
{
    LineSelection s = none();
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString item = part.trimmed().toLower();
        if (item.isEmpty())
            return fail(QStringLiteral("an empty item in '%1'").arg(text));
        if (item == QLatin1String("all")) {
            s.addAllInputs();
            s.addAllOutputs();
            continue;
        }
        // out is tested first, and any other item not starting with in is refused; "input" passes
        // here and then fails the number check on "put".
        const bool output = item.startsWith(QLatin1String("out"));
        if (!output && !item.startsWith(QLatin1String("in")))
            return fail(QStringLiteral("'%1' is not inN, outN, a range like in0-7, in, out or all").arg(part.trimmed()));
        const QString numbers = item.mid(output ? 3 : 2);
        if (numbers.isEmpty()) {
            output ? s.addAllOutputs() : s.addAllInputs();
            continue;
        }
        const int dash = numbers.indexOf(QLatin1Char('-'));
        const auto first = lineNumber(dash < 0 ? numbers : numbers.left(dash));
        const auto last = dash < 0 ? first : lineNumber(numbers.mid(dash + 1));
        if (!first || !last)
            return fail(QStringLiteral("'%1': a line is a number from 0 to %2").arg(part.trimmed()).arg(MaxLine));
        if (*last < *first)
            return fail(QStringLiteral("'%1': the range runs backwards").arg(part.trimmed()));
        for (int line = *first; line <= *last; ++line)
            output ? s.addOutput(line) : s.addInput(line);
    }
    return s;
}

bool LineSelection::test(const QVector<quint32> &masks, int line)
{
    return line >= 0 && (masks.value(line / LinesPerGroup) >> (line % LinesPerGroup) & 1u);
}

void LineSelection::set(QVector<quint32> &masks, int line)
{
    if (line < 0 || line > MaxLine)
        return;
    const int group = line / LinesPerGroup;
    if (masks.size() <= group)
        masks.resize(group + 1);
    masks[group] |= 1u << (line % LinesPerGroup);
}

void LineSelection::addInput(int line)
{
    set(inputs, line);
}

void LineSelection::addOutput(int line)
{
    set(outputs, line);
}

void LineSelection::addAllInputs()
{
    allInputs = true;
    inputs.clear();
}

void LineSelection::addAllOutputs()
{
    allOutputs = true;
    outputs.clear();
}

bool LineSelection::isEmpty() const
{
    // Words added by resize are zero, so each word is checked rather than the vectors' sizes.
    if (allInputs || allOutputs)
        return false;
    for (const QVector<quint32> *masks : {&inputs, &outputs}) {
        for (const quint32 word : *masks) {
            if (word)
                return false;
        }
    }
    return true;
}

int LineSelection::highestLine() const
{
    int highest = -1;
    for (const QVector<quint32> *masks : {&inputs, &outputs}) {
        // From each kind's last word down, the first non-zero word holds that kind's highest line,
        // and its top set bit is found by stepping down from bit 31.
        for (int g = masks->size() - 1; g >= 0; --g) {
            const quint32 word = masks->at(g);
            if (word) {
                int bit = LinesPerGroup - 1;
                while (!(word >> bit & 1u))
                    --bit;
                highest = std::max(highest, g * LinesPerGroup + bit);
                break;
            }
        }
    }
    return highest;
}

QString LineSelection::toString() const
{
    if (isAll())
        return QStringLiteral("all");
    QStringList items;
    const int highest = highestLine();
    if (allInputs)
        items << QStringLiteral("in");
    else
        appendRanges(items, QStringLiteral("in"), highest, &LineSelection::hasInput, *this);
    if (allOutputs)
        items << QStringLiteral("out");
    else
        appendRanges(items, QStringLiteral("out"), highest, &LineSelection::hasOutput, *this);
    return items.join(QLatin1Char(','));
}

bool LineSelection::operator==(const LineSelection &other) const
{
    if (allInputs != other.allInputs || allOutputs != other.allOutputs)
        return false;
    // Compares as many groups as the longest vector has; the masks give 0 past a vector's end, so
    // zero words and missing words count alike.
    const int groups = std::max({inputs.size(), outputs.size(), other.inputs.size(), other.outputs.size()});
    for (int g = 0; g < groups; ++g) {
        if (inputMask(g) != other.inputMask(g) || outputMask(g) != other.outputMask(g))
            return false;
    }
    return true;
}
