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
    explicit LedButton(bool clickable);

    bool state() const { return m_state; }
    bool isClickable() const { return m_clickable; }
    void setState(bool on);

private:
    bool m_state = false;
    const bool m_clickable;
};
