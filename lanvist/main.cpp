/*
 * Starts the application with its window icon, shows the device window and runs the event loop
 * until it closes.
 */
#include "lanvist/mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QStringLiteral(":/image/Lanvist.ico")));
    MainWindow window;
    window.show();
    return app.exec();
}
