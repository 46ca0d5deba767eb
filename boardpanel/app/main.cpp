#include "boardpanelimages.h"
#include "cancelflag.h"
#include "gqtranslatormanager.h"
#include "keldasettings.h"
#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);

    QApplication app(argc, argv);
    initBoardPanelImages();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/image/BoardPanel.ico")));
    QApplication::setApplicationVersion(QStringLiteral("6.25.301.1"));

    qRegisterMetaType<CancelFlag>("CancelFlag");

    GQTranslatorManager::instance()->setLanguage(KeldaSettings::storedLanguage());

    MainWindow window;
    window.show();
    return app.exec();
}
