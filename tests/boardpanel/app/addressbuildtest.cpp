/*
 * Drives the main window through its address buttons against a fake board library, and checks how
 * tabs, comno numbers and library open calls follow. Each test builds a fresh window, sets an
 * address, and clicks Open, Close or Refresh. It then reads back the tabs, FakeBoard's recorded
 * calls and the message boxes collected in dialogs.
 */
#include "tests/boardpanel/app/addressbuildtest.h"

#include "boardpanel/app/simpleprogressdialog.h"
#include "boardpanel/panel/keldawidget.h"
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>

int AddressBuildTest::comnoOf(MainWindow &window, const Card &card)
{
    // The address text is the key of the window's table.
    return window.comnoForAddress(QString::fromUtf8(libraryAddress(card)));
}

void AddressBuildTest::openAddsTabsWithNumbers()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *stack = window->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));

    const Card first = sampleCard(0), second = sampleCard(1);
    setAddress(*window, first);
    open->click();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("0-") + first.text);
    QCOMPARE(stack->currentIndex(), 1);
    QCOMPARE(FakeBoard::calls("iolb_board_open").value(0).address, libraryAddress(first));
    // The first opened address takes number 0, which reaches the library as the first argument of
    // iolb_board_open.
    QCOMPARE(FakeBoard::calls("iolb_board_open").value(0).args.value(0), 0);

    // The same address again: opened again, but no second tab.
    open->click();
    QCOMPARE(FakeBoard::callCount("iolb_board_open"), 2);
    QCOMPARE(tabs->count(), 1);

    setAddress(*window, second);
    open->click();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(1), QStringLiteral("1-") + second.text);
    // Numbers follow the first use of an address: the second address gets 1, and its tab title
    // starts with "1-".
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(1))->comno(), 1);
    QVERIFY(!tabs->tabIcon(0).isNull());
    // Appended tabs do not take the focus from the first one.
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(dialogs->boxes().isEmpty());
}

void AddressBuildTest::closeAndTabClose()
{
    auto window = makeWindow();
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"));
    auto *close = window->findChild<QPushButton *>(QStringLiteral("pushButtonClose"));
    const QStringList names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // Three addresses opened in turn take numbers 0, 1 and 2.
    for (const QString &name : names) {
        setAddress(*window, {name, QStringLiteral("1")});
        open->click();
    }
    QCOMPARE(tabs->count(), 3);
    QVERIFY(FakeBoard::isOpen(1));

    // The tab's close control frees the number: the next new address gets it.
    emit tabs->tabCloseRequested(1);
    QCOMPARE(tabs->count(), 2);
    QVERIFY(!FakeBoard::isOpen(1));
    setAddress(*window, {QStringLiteral("d"), QStringLiteral("1")});
    open->click();
    // Number 1 is free, so the new address d gets it rather than 3. Its tab lands at index 2 after
    // b's tab is removed.
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(2))->comno(), 1);

    // "Close" keeps the number bound to the address.
    setAddress(*window, {QStringLiteral("a"), QStringLiteral("1")});
    close->click();
    QCOMPARE(tabs->count(), 2);
    QVERIFY(!FakeBoard::isOpen(0));
    setAddress(*window, {QStringLiteral("e"), QStringLiteral("1")});
    open->click();
    // a still holds 0, d holds 1 and c holds 2, so e takes 3.
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(2))->comno(), 3);
    setAddress(*window, {QStringLiteral("a"), QStringLiteral("1")});
    // Reopening a gives it back number 0, in a new tab at index 3.
    open->click();
    QCOMPARE(qobject_cast<KELDAWidget *>(tabs->widget(3))->comno(), 0);

    // "Close" on an address without a tab does nothing (but numbers it).
    const int before = tabs->count();
    const Card never{QStringLiteral("never"), QStringLiteral("1")};
    setAddress(*window, never);
    close->click();
    QCOMPARE(tabs->count(), before);
    // never was numbered 4 by Close alone, after 0 to 3 were taken.
    QCOMPARE(window->comnoForAddress(QString::fromUtf8(libraryAddress(never))), 4);
    QVERIFY(dialogs->boxes().isEmpty());
}

void AddressBuildTest::seventeenthAddressPassesMinusOne()
{
    auto window = makeWindow();
    // Numbers 0 to 15 are all taken by comnoForAddress() alone, without opening anything.
    for (int i = 0; i < 16; ++i)
        QCOMPARE(window->comnoForAddress(QStringLiteral("held%1").arg(i)), i);
    setAddress(*window, {QStringLiteral("extra"), QStringLiteral("9")});
    window->findChild<QPushButton *>(QStringLiteral("pushButtonOpen"))->click();
    const QList<FakeBoard::Call> opens = FakeBoard::calls("iolb_board_open");
    QCOMPARE(opens.size(), 1);
    // With no number left, the window passes -1, which the fake records converted to unsigned
    // short.
    QCOMPARE(opens.at(0).args.value(0), qlonglong(static_cast<unsigned short>(-1)));
    // The fake refuses the number like a library would; the window reports it.
    QCOMPARE(dialogs->boxes().size(), 1);
    QCOMPARE(dialogs->boxes().at(0).title, QStringLiteral("Failed to open"));
    QCOMPARE(window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->count(), 0);
}

void AddressBuildTest::refreshFillsCombo()
{
    MainWindow::Workers workers;
    auto gate = std::make_shared<Gate>();
    // The refresh worker blocks on gate and then yields two port names. The dialog is already up
    // right after makeWindow(), so the window starts this refresh itself.
    workers.refresh = waitingOn(gate, {QStringLiteral("p1"), QStringLiteral("p2")});
    auto window = makeWindow(workers);
    auto *combo = addressCombo(*window);
    auto *refresh = window->findChild<QPushButton *>(QStringLiteral("pushButtonRefresh"));
    QPointer<SimpleProgressDialog> dialog = window->findChild<SimpleProgressDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->labelText(), refreshText());
    QVERIFY(!refresh->isEnabled());
    // Releasing the gate lets the worker finish. QTRY_VERIFY spins the event loop until the dialog
    // is deleted, which QPointer observes as null.
    gate->released = true;
    QTRY_VERIFY(dialog.isNull());
    QVERIFY(refresh->isEnabled());
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentText(), QStringLiteral("p1"));
    QVERIFY(dialogs->boxes().isEmpty());
}
