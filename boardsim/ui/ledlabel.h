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
    bool state() const { return m_state; }
    void setText(const QString &text);
    QString text() const;

    void setClickable(bool clickable) { m_clickable = clickable; }
    bool clickable() const { return m_clickable; }

    QLabel *lamp() const { return m_lamp; }
    QLabel *textLabel() const { return m_textLabel; }

signals:
    void clicked(bool currentState);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool hits(const QPoint &pos) const;
    void updateStyle();

    QLabel *m_lamp;
    QLabel *m_textLabel;
    QColor m_color = Qt::green;
    bool m_state = false;
    bool m_pressed = false;
    bool m_clickable = true;
};
