/*
 * Shows a message box with one OK button, or passes it to the handler that setMessageBoxHandler
 * installed.
 */
#include "messagebox.h"

#include <QMessageBox>

namespace {

MessageBoxHandler &handlerSlot()
{
    static MessageBoxHandler handler;
    return handler;
}

} // namespace

void showMessageBox(MessageBoxKind kind, const QString &title, const QString &text)
{
    // The handler is copied out of the slot, so a handler that installs another one during its
    // call still runs to the end.
    if (const MessageBoxHandler handler = handlerSlot()) {
        handler(kind, title, text);
        return;
    }
    if (kind == MessageBoxKind::Critical)
        QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
    else
        QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler)
{
    MessageBoxHandler previous = std::move(handlerSlot());
    handlerSlot() = std::move(handler);
    return previous;
}
