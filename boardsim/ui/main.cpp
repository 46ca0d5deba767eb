/*
 * Starts the application. It registers the image resources before the window icon is loaded from
 * them, then shows the main window and runs the event loop. The window is destroyed while the
 * QApplication still exists.
 */
#include "boardsim/ui/boardsimimages.h"
#include "boardsim/ui/mainwindow.h"

#include <QApplication>
#include <QIcon>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton, true);
    initBoardSimImages();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/image/BoardSim.ico")));

    auto window = std::make_unique<MainWindow>();
    window->show();
    const int result = app.exec();
    window.reset();
    return result;
}
