#include "boardpanel/app/boardpanelimages.h"
#include "boardpanel/app/cancelflag.h"
#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/common/keldasettings.h"
#include "boardpanel/app/mainwindow.h"
#include "boardpanel/recorder/recorderwindow.h"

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

    // The recorder's texts come with the language from the start: a catalogue
    // installed once the window exists would retranslate away its title.
    GQTranslatorManager::instance()->addCatalogue(RecorderWindow::catalogueBase());
    GQTranslatorManager::instance()->setLanguage(KeldaSettings::storedLanguage());

    MainWindow window;
    window.show();
    return app.exec();
}
