/*
 * Builds and parses the line names the fronts use, "in" or "out" followed by an absolute line
 * number. It also turns the bits that differ between two words of one group into such names. parse
 * accepts one to five ASCII digits with no leading zero. changed walks the set bits of before XOR
 * after, inputs first.
 */
#include "gateway/hub/linename.h"

#include "gateway/hub/cardstate.h"

namespace LineName {

QString input(int line)
{
    return QStringLiteral("in%1").arg(line);
}

QString output(int line)
{
    return QStringLiteral("out%1").arg(line);
}

bool parse(const QString &name, bool &isOutput, int &line)
{
    QString digits;
    if (name.startsWith(QLatin1String("in"))) {
        isOutput = false;
        digits = name.mid(2);
    } else if (name.startsWith(QLatin1String("out"))) {
        isOutput = true;
        digits = name.mid(3);
    } else {
        return false;
    }
    // Five digits keep the value at most 99999, so toInt cannot overflow; "in0" passes but "in00",
    // "in" and "in123456" fail.
    if (digits.isEmpty() || digits.size() > 5 || (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))))
        return false;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    line = digits.toInt();
    return true;
}

QStringList changed(int group, std::uint32_t inputsBefore, std::uint32_t inputs, std::uint32_t outputsBefore,
                    std::uint32_t outputs)
{
    QStringList names;
    const int base = group * CardState::LinesPerGroup;
    // Each pass names the lowest set bit and then clears it. For group 1 (base 32), inputs 0b0101
    // before and 0b0011 after give diff 0b0110, so "in33" and then "in34".
    for (std::uint32_t diff = inputsBefore ^ inputs; diff != 0; diff &= diff - 1)
        names << input(base + __builtin_ctz(diff));
    for (std::uint32_t diff = outputsBefore ^ outputs; diff != 0; diff &= diff - 1)
        names << output(base + __builtin_ctz(diff));
    return names;
}

} // namespace LineName
