#pragma once

#include <QString>

// A time of a recording as the change log shows it: seconds, to the
// microsecond unless fewer decimals are asked for ("121.503210", "7.50").
// The ruler, the cursor, the markers and the log all use it, so that what
// one shows can be found in the others.
QString secondsText(double us, int decimals = 6);
