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

    const int language = KeldaSettings::value(QStringLiteral("Language"), QStringLiteral("CurLan"), 0).toInt();
    GQTranslatorManager::instance()->setLanguage(language);

    MainWindow window;
    window.show();
    return app.exec();
}
