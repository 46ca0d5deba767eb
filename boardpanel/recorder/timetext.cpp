#include "boardpanel/recorder/timetext.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

QString secondsText(double us, int decimals)
{
    decimals = std::clamp(decimals, 0, 6);
    qint64 unit = 1;
    for (int i = decimals; i < 6; ++i)
        unit *= 10;
    // Counted in whole units of the last decimal: no "-0.000" and no
    // rounding of the seconds themselves.
    const qint64 units = std::llround(us / double(unit));
    const qint64 magnitude = std::llabs(units);
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    QString text = units < 0 ? QStringLiteral("-") : QString();
    text += QString::number(magnitude / scale);
    if (decimals > 0)
        text += QLatin1Char('.') + QStringLiteral("%1").arg(magnitude % scale, decimals, 10, QLatin1Char('0'));
    return text;
}
