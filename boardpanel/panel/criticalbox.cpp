/*
 * Shows critical error boxes either through a replaceable handler, held in a function-local
 * static, or as a modal QMessageBox.
 */
#include "criticalbox.h"

#include <QMessageBox>

namespace {
CriticalBoxHandler &currentHandler()
{
    static CriticalBoxHandler handler;
    return handler;
}
} // namespace

void showCriticalBox(const QString &title, const QString &text)
{
    if (currentHandler()) {
        currentHandler()(title, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.exec();
}

CriticalBoxHandler setCriticalBoxHandler(CriticalBoxHandler handler)
{
    // The moved-from static is overwritten on the next line, so its state in between does not
    // matter.
    CriticalBoxHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}
