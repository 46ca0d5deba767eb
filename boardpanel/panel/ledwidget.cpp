#include "ledwidget.h"

#include "ledbutton.h"

#include <QHBoxLayout>
#include <QLabel>

LedWidget::LedWidget(bool clickable, int nID, QWidget *parent)
    : QWidget(parent),
      m_led(new LedButton(clickable)),
      m_number(new QLabel(QString::number(nID))),
      m_nID(nID)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    m_number->setMinimumSize(16, 16);
    layout->addWidget(m_led);
    layout->addWidget(m_number);
}

bool LedWidget::state() const
{
    return m_led->state();
}

void LedWidget::setState(bool on)
{
    m_led->setState(on);
}

void LedWidget::mousePressEvent(QMouseEvent *)
{
    if (!m_led->isClickable())
        return;
    const bool checked = !m_led->state();
    m_led->setState(checked);
    emit on_click(m_nID, checked);
}

void LedWidget::mouseReleaseEvent(QMouseEvent *)
{
}
