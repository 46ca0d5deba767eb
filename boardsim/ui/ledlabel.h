/*
 * Declares the LED widget. setState and clicks both change the lit flag, but only clicks emit
 * clicked, and setClickable(false) makes the widget display-only.
 */
#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// A round lamp with a caption beside it, drawn entirely with style sheets.
class LEDLabel : public QWidget
{
    Q_OBJECT

public:
    explicit LEDLabel(QWidget *parent = nullptr);

    void setState(bool on);
    bool state() const { return lit; }
    void setText(const QString &text);
    QString text() const;

    void setClickable(bool clickable) { acceptsClicks = clickable; }
    bool clickable() const { return acceptsClicks; }

    QLabel *lamp() const { return lampLabel; }
    QLabel *textLabel() const { return caption; }

signals:
    // Carries the state after the toggle, not before it.
    void clicked(bool currentState);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool hits(const QPoint &pos) const;
    void updateStyle();

    QLabel *lampLabel;
    QLabel *caption;
    // Always green; no member changes it.
    QColor color = Qt::green;
    bool lit = false;
    bool pressed = false;
    bool acceptsClicks = true;
};
