#include "boardpanel/panel/ledbutton.h"

const char *const LedButton::onStyle =
    "min-width: 16px; min-height: 16px;max-width:16px; max-height: 16px;border-radius: 8px;  "
    "border:1px solid green;background:rgb(0,255,0)";
const char *const LedButton::offStyle =
    "min-width: 16px; min-height: 16px;max-width:16px; max-height: 16px;border-radius: 8px;  "
    "border:1px solid grey;background:rgb(152,152,152)";

LedButton::LedButton(bool canClick)
    : clickable(canClick)
{
    setStyleSheet(QString::fromLatin1(offStyle));
}

void LedButton::setState(bool on)
{
    // A new style sheet re-polishes the LED: costly, and the page sets all
    // of them on every redraw, mostly to the state they already show.
    if (on == lit)
        return;
    lit = on;
    setStyleSheet(QString::fromLatin1(on ? onStyle : offStyle));
}
