#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The windows show their message boxes, ask their questions and for file
// names, end the application and ask for the system tray only through here, so that a test
// can stand in for the user and never blocks on a modal box.
namespace Dialogs {

enum class Kind { Information,
                  Warning,
                  Critical,
                  Question };

struct Box
{
    Kind kind = Kind::Information;
    // Only for comparison: the widget may be gone when a test reads it.
    QWidget *parent = nullptr;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// A modal box like QMessageBox's function of the same name; returns the button pressed.
QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                     QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton show(const Box &box);

// QFileDialog::getSaveFileName(); empty when the user cancels.
QString saveFileName(QWidget *parent, const QString &caption, const QString &filter);

// QCoreApplication::quit().
void quitApplication();
// QSystemTrayIcon::isSystemTrayAvailable().
bool systemTrayAvailable();

// What answers in place of the real boxes, quitting and tray query.
class Handler
{
public:
    virtual ~Handler() = default;
    virtual QMessageBox::StandardButton show(const Box &box) = 0;
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &filter) = 0;
    virtual void quit() = 0;
    virtual bool systemTrayAvailable() = 0;
};

// Installs handler (nullptr: the real boxes) and returns the one it replaces.
// Tests use ScopedDialogs from the test support rather than this.
Handler *setHandler(Handler *handler);

} // namespace Dialogs
