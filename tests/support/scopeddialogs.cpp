/*
 * Takes over dialog handling for its lifetime: it records each message box and file prompt,
 * answers them from queues that the test fills, and restores the previous handler when destroyed.
 */
#include "tests/support/scopeddialogs.h"

ScopedDialogs::ScopedDialogs()
    : previous(Dialogs::setHandler(this))
{
}

ScopedDialogs::~ScopedDialogs()
{
    Dialogs::setHandler(previous);
}

void ScopedDialogs::answer(QMessageBox::StandardButton button)
{
    answers.enqueue(button);
}

QStringList ScopedDialogs::texts() const
{
    QStringList result;
    for (const Dialogs::Box &box : shown)
        result << box.text;
    return result;
}

QMessageBox::StandardButton ScopedDialogs::defaultAnswer(const Dialogs::Box &box)
{
    // With no default set, the lowest-valued button wins: Ok|Cancel gives Ok, since 0x400 is below
    // 0x400000.
    if (box.defaultButton != QMessageBox::NoButton)
        return box.defaultButton;
    // QMessageBox adds the buttons in the order of their values.
    for (int bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (box.buttons & bit)
            return QMessageBox::StandardButton(bit);
    }
    return QMessageBox::NoButton;
}

QString ScopedDialogs::saveFileName(QWidget *, const QString &caption, const QString &)
{
    fileCaptions.append(caption);
    // Once the queue runs out, an empty name is returned.
    return fileNames.isEmpty() ? QString() : fileNames.dequeue();
}

QMessageBox::StandardButton ScopedDialogs::show(const Dialogs::Box &box)
{
    shown.append(box);
    // onShow runs before the answer is picked, so it can still queue an answer for this box.
    if (onShow)
        onShow(box);
    return answers.isEmpty() ? defaultAnswer(box) : answers.dequeue();
}
