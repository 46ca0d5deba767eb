// Draws the board panel's window into a PNG for the documentation and for a
// look by eye: the home page, or a card's tab (network build: against the
// virtual board's engine and TCP server in this process; PCIe build: the
// library's emulated card 0).
// "search" draws the whole screen while a search's progress dialog is up.
//   boardpanel_screenshot_<build> <out.png> home|card|search [zh]
#include "tests/boardpanel/app/screenshot.h"

#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/app/mainwindow.h"
#include "platform/api/keldaboard.h"
#include "tests/support/scopeddialogs.h"

#include <QApplication>
#include <QDebug>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const bool card = args.at(2) == QLatin1String("card");
    GQTranslatorManager::instance()->setLanguage(args.value(3) == QLatin1String("zh") ? 0 : 1);
    ScopedDialogs dialogs;
    dialogs.setObserver([](const Dialogs::Box &box) { qWarning() << box.title << box.text; });

    MainWindow window;
    window.show();
    QTest::qWait(600);

    std::function<void()> undoCard;
    if (card) {
        undoCard = prepareCard(window);
        window.findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
        QTest::qWait(500);
        for (unsigned short bit : {1, 5, 6, 12, 30})
            iolb_write_outbit(0, bit, 1);
        QTest::qWait(1500);
    }
    if (args.at(2) == QLatin1String("search")) {
        window.findChild<QPushButton *>(QStringLiteral("pushButtonSearch"))->click();
        QTest::qWait(400);
        const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(args.at(1));
        QTest::qWait(1500);
        return saved ? 0 : 1;
    }
    const bool saved = window.grab().save(args.at(1));
    if (undoCard)
        undoCard();
    return saved ? 0 : 1;
}
