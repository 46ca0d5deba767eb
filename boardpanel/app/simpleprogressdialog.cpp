/*
 * Builds the busy dialog from a label, a progress bar and a centred cancel button, and lets the
 * frameless window be dragged with the left mouse button. A press records the cursor's offset from
 * the frame's corner, and each move while the button is held puts the frame back at that offset.
 * Escape and close requests are ignored, so only done() ends the dialog.
 */
#include "boardpanel/app/simpleprogressdialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

SimpleProgressDialog::SimpleProgressDialog(const QString &labelText, const QString &cancelButtonText, int minimum,
                                           int maximum, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), label(new QLabel(labelText, this)), progress(new QProgressBar(this)), cancelPushButton(new QPushButton(cancelButtonText, this))
{
    label->setAlignment(Qt::AlignCenter);

    // Equal bounds, e.g. 0 and 0, give the range 0 to 0, which QProgressBar shows as a busy
    // indicator.
    if (minimum == maximum)
        progress->setRange(0, 0);
    else
        progress->setRange(minimum, maximum);

    const QFontMetrics metrics(cancelPushButton->font());
    // The button is as wide as its text plus 20 pixels and as tall as a line plus 20, so a
    // translated label still fits.
    cancelPushButton->setMinimumSize(metrics.horizontalAdvance(cancelButtonText) + 20, metrics.height() + 20);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->addWidget(label);
    layout->addWidget(progress);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(cancelPushButton);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);

    setMinimumSize(280, 100);
    setStyleSheet(QStringLiteral("QDialog {  background-color: white;  border: 1px solid #cccccc;  "
                                 "border-radius: 5px;}QPushButton {  padding: 3px;}"));
}

SimpleProgressDialog::~SimpleProgressDialog() = default;

void SimpleProgressDialog::setLabelText(const QString &text)
{
    label->setText(text);
}

QString SimpleProgressDialog::labelText() const
{
    return label->text();
}

void SimpleProgressDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint offset = event->globalPos() - frameGeometry().topLeft();
    dragX = offset.x();
    dragY = offset.y();
    event->accept();
}

void SimpleProgressDialog::mouseMoveEvent(QMouseEvent *event)
{
    // A move without the left button held goes to QDialog, so plain hovering does not drag the
    // dialog.
    if (!(event->buttons() & Qt::LeftButton)) {
        QDialog::mouseMoveEvent(event);
        return;
    }
    move(event->globalPos() - QPoint(dragX, dragY));
    event->accept();
}

void SimpleProgressDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Ignoring Escape keeps QDialog from rejecting the dialog.
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SimpleProgressDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
}
