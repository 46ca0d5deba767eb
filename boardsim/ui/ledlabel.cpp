/*
 * Builds a lamp-and-caption widget whose look updateStyle recomputes from the lit and pressed
 * flags. A left press on either child sets pressed. A release over a child flips lit and emits
 * clicked with the new state, but only when the widget is clickable. setState changes lit without
 * emitting.
 */
#include "boardsim/ui/ledlabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

LEDLabel::LEDLabel(QWidget *parent)
    : QWidget(parent)
    , lampLabel(new QLabel(this))
    , caption(new QLabel(this))
{
    // 30 by 30 with a 15 px border radius in the sheet makes the lamp a circle.
    lampLabel->setFixedSize(30, 30);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(2);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lampLabel);
    layout->addWidget(caption);

    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lampLabel->installEventFilter(this);
    caption->installEventFilter(this);

    updateStyle();
}

void LEDLabel::setState(bool on)
{
    // Returning early skips the restyle when nothing changes.
    if (on == lit)
        return;
    lit = on;
    updateStyle();
}

void LEDLabel::setText(const QString &text)
{
    caption->setText(text);
}

QString LEDLabel::text() const
{
    return caption->text();
}

bool LEDLabel::eventFilter(QObject *watched, QEvent *event)
{
    // The labels ignore mouse presses, so they reach our own handlers anyway.
    return QWidget::eventFilter(watched, event);
}

// The position is mapped into each child's own coordinates, so a press in the 2 px gap between
// them, or outside both, misses.
bool LEDLabel::hits(const QPoint &pos) const
{
    for (const QLabel *child : {lampLabel, caption}) {
        if (child->rect().contains(child->mapFrom(this, pos)))
            return true;
    }
    return false;
}

void LEDLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && hits(event->pos())) {
        pressed = true;
        updateStyle();
    }
}

void LEDLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // The press must also have started on a child, so a press made elsewhere and released over a
    // child does not toggle.
    if (acceptsClicks && event->button() == Qt::LeftButton && pressed && hits(event->pos())) {
        pressed = false;
        lit = !lit;
        updateStyle();
        emit clicked(lit);
    }
    pressed = false;
    updateStyle();
}

void LEDLabel::updateStyle()
{
    // An unlit lamp uses its colour at a third of the brightness: green #00ff00 becomes #005500.
    const QColor fill = lit ? color : color.darker(300);
    // Pressed takes precedence over lit, so a held lamp shows 0.7 whether it is on or off.
    const QString opacity = pressed ? QStringLiteral("0.7")
                                    : (lit ? QStringLiteral("1.0") : QStringLiteral("0.3"));
    const QString lampSheet = QStringLiteral("QLabel {   background-color: %1;   border-radius: 15px;   "
                                             "border: 1px solid darkgray;   opacity: %2;}")
                                  .arg(fill.name(), opacity);
    const QString textSheet =
        QStringLiteral("QLabel {   color: black;   font-size: 18px;   padding-left: 2px;}");
    // Re-polishing is what costs; skip it when the sheet is already in place.
    if (lampLabel->styleSheet() != lampSheet)
        lampLabel->setStyleSheet(lampSheet);
    if (caption->styleSheet() != textSheet)
        caption->setStyleSheet(textSheet);
}
