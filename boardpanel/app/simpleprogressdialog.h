#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

// A small frameless busy dialog with a cancel button. It can be dragged by any
// point and does not close on Escape or on the window system's close request:
// only the flow that opened it closes it (through done()).
class SimpleProgressDialog : public QDialog
{
    Q_OBJECT

public:
    SimpleProgressDialog(const QString &labelText, const QString &cancelButtonText, int minimum, int maximum,
                         QWidget *parent);
    ~SimpleProgressDialog() override;

    void setLabelText(const QString &text);
    QString labelText() const;
    QPushButton *cancelButton() const { return cancelPushButton; }
    QProgressBar *progressBar() const { return progress; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QLabel *label;
    QProgressBar *progress;
    QPushButton *cancelPushButton;
    int dragX = 0;
    int dragY = 0;
};
