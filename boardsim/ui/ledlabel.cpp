#include "ledlabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

LEDLabel::LEDLabel(QWidget *parent)
    : QWidget(parent)
    , m_lamp(new QLabel(this))
    , m_textLabel(new QLabel(this))
{
    m_lamp->setFixedSize(30, 30);
    m_textLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(2);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_lamp);
    layout->addWidget(m_textLabel);

    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_lamp->installEventFilter(this);
    m_textLabel->installEventFilter(this);

    updateStyle();
}

void LEDLabel::setState(bool on)
{
    if (on == m_state)
        return;
    m_state = on;
    updateStyle();
}

void LEDLabel::setText(const QString &text)
{
    m_textLabel->setText(text);
}

QString LEDLabel::text() const
{
    return m_textLabel->text();
}

bool LEDLabel::eventFilter(QObject *watched, QEvent *event)
{
    // The labels ignore mouse presses, so they reach our own handlers anyway.
    return QWidget::eventFilter(watched, event);
}

bool LEDLabel::hits(const QPoint &pos) const
{
    for (const QLabel *child : {m_lamp, m_textLabel}) {
        if (child->rect().contains(child->mapFrom(this, pos)))
            return true;
    }
    return false;
}

void LEDLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && hits(event->pos())) {
        m_pressed = true;
        updateStyle();
    }
}

void LEDLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_clickable && event->button() == Qt::LeftButton && m_pressed && hits(event->pos())) {
        m_pressed = false;
        m_state = !m_state;
        updateStyle();
        emit clicked(m_state);
    }
    m_pressed = false;
    updateStyle();
}

void LEDLabel::updateStyle()
{
    const QColor fill = m_state ? m_color : m_color.darker(300);
    const QString opacity = m_pressed ? QStringLiteral("0.7")
                                      : (m_state ? QStringLiteral("1.0") : QStringLiteral("0.3"));
    const QString lampSheet = QStringLiteral("QLabel {   background-color: %1;   border-radius: 15px;   "
                                             "border: 1px solid darkgray;   opacity: %2;}")
                                  .arg(fill.name(), opacity);
    const QString textSheet =
        QStringLiteral("QLabel {   color: black;   font-size: 18px;   padding-left: 2px;}");
    // Re-polishing is what costs; skip it when the sheet is already in place.
    if (m_lamp->styleSheet() != lampSheet)
        m_lamp->setStyleSheet(lampSheet);
    if (m_textLabel->styleSheet() != textSheet)
        m_textLabel->setStyleSheet(textSheet);
}
