/*
 * Puts an LedButton beside a number label and forwards state reads and writes to the button. On a
 * press, a clickable LED toggles itself and emits on_click with its line id.
 */
#include "boardpanel/panel/ledwidget.h"

#include "boardpanel/panel/ledbutton.h"

#include <QHBoxLayout>
#include <QLabel>

LedWidget::LedWidget(bool clickable, int nID, QWidget *parent)
    : QWidget(parent), ledButton(new LedButton(clickable)), number(new QLabel(QString::number(nID))), lineId(nID)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    number->setMinimumSize(16, 16);
    layout->addWidget(ledButton);
    layout->addWidget(number);
}

bool LedWidget::state() const
{
    return ledButton->state();
}

void LedWidget::setState(bool on)
{
    ledButton->setState(on);
}

void LedWidget::mousePressEvent(QMouseEvent *)
{
    if (!ledButton->isClickable())
        return;
    // The LED shows the new state before the signal goes out, so listeners see it already drawn.
    const bool checked = !ledButton->state();
    ledButton->setState(checked);
    emit on_click(lineId, checked);
}

// Left empty, so the release stays accepted instead of going to the parent widget as QWidget's
// default would.
void LedWidget::mouseReleaseEvent(QMouseEvent *)
{
}
