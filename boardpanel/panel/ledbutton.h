#pragma once

#include <QLabel>

// A 16 x 16 pixel round LED: bright green when on, grey when off.
class LedButton : public QLabel
{
    Q_OBJECT

public:
    static const char *const onStyle;
    static const char *const offStyle;

    // No parent: the layout that takes the LED adopts it.
    explicit LedButton(bool canClick);

    bool state() const { return lit; }
    bool isClickable() const { return clickable; }
    void setState(bool on);

private:
    bool lit = false;
    const bool clickable;
};
