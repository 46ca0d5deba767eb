// The network build's refresh and search on a private two-host network: the
// window on one host, a card answering from the other (skipped where no such
// network can be made).
#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/app/mainwindow.h"
#include "tests/support/netnsrun.h"
#include "tests/support/scopeddialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

namespace {

const QString cardMac = QStringLiteral("02:DE:41:00:00:17");

} // namespace

class TestSearchNetns : public QObject
{
    Q_OBJECT

private slots:
    void refreshAndSearchFindCardOnPeer();
};

void TestSearchNetns::refreshAndSearchFindCardOnPeer()
{
    GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
    ScopedDialogs dialogs;

    MainWindow window;
    window.show();
    auto *combo = window.findChild<QComboBox *>(QStringLiteral("comboBoxIP"));
    auto *refresh = window.findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    auto *search = window.findChild<QPushButton *>(QStringLiteral("pushButtonSearch"));
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), 10000);
    // This host's address first, loopback last.
    QCOMPARE(combo->itemText(0), qEnvironmentVariable("NETNS_SELF", QStringLiteral("198.51.100.1")));
    QCOMPARE(combo->itemText(combo->count() - 1), QStringLiteral("127.0.0.1"));
    QCOMPARE(combo->currentIndex(), 0);

    const QString found = QStringLiteral("The board number of the KELDA card has been found:\n\r[%1]198.51.100.2")
                              .arg(cardMac);
    // The peer's card may still be starting: search until it answers.
    for (int attempt = 0; attempt < 15 && !dialogs.texts().contains(found); ++attempt) {
        dialogs.clearBoxes();
        search->click();
        QTRY_VERIFY_WITH_TIMEOUT(search->isEnabled(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs.texts().isEmpty(), 5000);
    }
    QCOMPARE(dialogs.texts(), QStringList{found});
    QCOMPARE(combo->count(), 1);
    QCOMPARE(combo->currentText(), QStringLiteral("198.51.100.2"));

    // Once more, from another search thread, with the same discovery client.
    dialogs.clearBoxes();
    search->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialogs.texts().isEmpty(), 15000);
    QCOMPARE(dialogs.texts(), QStringList{found});
}

int main(int argc, char *argv[])
{
    const QString peer =
        QStringLiteral("exec %1 %2 198.51.100.2").arg(QStringLiteral(BOARDPANEL_CARD_RESPONDER), cardMac);
    return runInPrivateNetwork(argc, argv, peer, [&] {
        QApplication app(argc, argv);
        TestSearchNetns test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_search_netns.moc"
