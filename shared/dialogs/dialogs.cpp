/*
 * Routes message boxes, the save-file dialog, quitting and the system tray query through one
 * optional Handler. Each function first checks for an installed handler and hands the call to it,
 * falling back to the matching Qt call only when none is set. setHandler swaps the handler and
 * returns the previous one, so a caller can put it back. The four box functions build a Box and go
 * through show, so for message boxes a handler sees only show.
 */
#include "shared/dialogs/dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QSystemTrayIcon>

namespace Dialogs {

namespace {

// Stored as given and never deleted here; null means Qt's own dialogs and calls are used.
Handler *installed = nullptr;

QMessageBox::StandardButton showBox(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    return show(Box{kind, parent, title, text, buttons, defaultButton});
}

} // namespace

QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    return showBox(Kind::Information, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return showBox(Kind::Warning, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return showBox(Kind::Critical, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return showBox(Kind::Question, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton show(const Box &box)
{
    // An installed handler takes every kind of box, so the switch below is skipped entirely.
    if (installed)
        return installed->show(box);
    switch (box.kind) {
    case Kind::Information:
        return QMessageBox::information(box.parent, box.title, box.text, box.buttons, box.defaultButton);
    case Kind::Warning:
        return QMessageBox::warning(box.parent, box.title, box.text, box.buttons, box.defaultButton);
    case Kind::Critical:
        return QMessageBox::critical(box.parent, box.title, box.text, box.buttons, box.defaultButton);
    case Kind::Question:
        return QMessageBox::question(box.parent, box.title, box.text, box.buttons, box.defaultButton);
    }
    // Reached only when kind matches none of the four cases, answering as if no button were
    // pressed.
    return QMessageBox::NoButton;
}

QString saveFileName(QWidget *parent, const QString &caption, const QString &filter)
{
    if (installed)
        return installed->saveFileName(parent, caption, filter);
    // No starting directory is passed, so QFileDialog opens in its default location; an empty
    // string means the user cancelled.
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}

void quitApplication()
{
    // With a handler installed, QCoreApplication::quit is not called at all; ending the event loop
    // is left to the handler.
    if (installed)
        installed->quit();
    else
        QCoreApplication::quit();
}

bool systemTrayAvailable()
{
    // The handler's answer replaces Qt's query entirely, even when a real tray exists.
    return installed ? installed->systemTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

Handler *setHandler(Handler *handler)
{
    Handler *previous = installed;
    // Passing null restores the Qt fallbacks; returning the previous handler lets nested
    // installations be undone in reverse order.
    installed = handler;
    return previous;
}

} // namespace Dialogs
