#pragma once

#include <QWidget>

class LedButton;
class QLabel;

// One I/O line: its LED and its number. A clickable LED toggles on any mouse
// button press and reports the new state.
class LedWidget : public QWidget
{
    Q_OBJECT

public:
    LedWidget(bool clickable, int nID, QWidget *parent);

    int id() const { return lineId; }
    bool state() const;
    void setState(bool on);
    LedButton *led() const { return ledButton; }
    QLabel *numberLabel() const { return number; }

signals:
    void on_click(int nID, bool bChecked);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    LedButton *ledButton;
    QLabel *number;
    const int lineId;
};
