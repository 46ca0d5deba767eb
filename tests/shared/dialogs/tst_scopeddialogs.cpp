/*
 * Tests the Dialogs functions together with the ScopedDialogs test helper. While a helper is
 * alive, each message box is recorded as a Box and answered from a queued script, or with a
 * default once the script is empty, instead of being shown. Quit requests are counted and the
 * system tray's availability can be set. Helpers nest, and destroying one gives back what was
 * there before it. The last test runs without any helper: a real QMessageBox opens and a timer
 * closes it. call() maps the Call enum onto the four box functions, so one data-driven test covers
 * all of them.
 */
#include "shared/dialogs/dialogs.h"
#include "tests/support/scopeddialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Only selects a Dialogs function; the metatype declaration below lets it serve as a test column.
enum class Call { Information,
                  Warning,
                  Critical,
                  Question };

QMessageBox::StandardButton call(Call which, QWidget *parent, const QString &title, const QString &text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    switch (which) {
    case Call::Information:
        return Dialogs::information(parent, title, text, buttons, defaultButton);
    case Call::Warning:
        return Dialogs::warning(parent, title, text, buttons, defaultButton);
    case Call::Critical:
        return Dialogs::critical(parent, title, text, buttons, defaultButton);
    case Call::Question:
        return Dialogs::question(parent, title, text, buttons, defaultButton);
    }
    return QMessageBox::NoButton;
}

// Three buttons with No as the default, used to show the scripted answers and then the fallback.
QMessageBox::StandardButton ask()
{
    return Dialogs::question(nullptr, QStringLiteral("Q"), QStringLiteral("?"),
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No);
}

} // namespace

Q_DECLARE_METATYPE(Call)

class TestScopedDialogs : public QObject
{
    Q_OBJECT

private slots:
    void recordsEveryBox_data();
    void recordsEveryBox();
    void scriptThenDefaultButton();
    void defaultWithoutDefaultButton_data();
    void defaultWithoutDefaultButton();
    void quitAndTray();
    void restoredAfterScope();
    void realBoxWithoutHelper();
};

void TestScopedDialogs::recordsEveryBox_data()
{
    QTest::addColumn<Call>("which");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");
    QTest::newRow("information") << Call::Information << int(Dialogs::Kind::Information) << int(QMessageBox::Ok)
                                 << int(QMessageBox::NoButton);
    QTest::newRow("warning") << Call::Warning << int(Dialogs::Kind::Warning)
                             << int(QMessageBox::Ok | QMessageBox::Cancel) << int(QMessageBox::Cancel);
    QTest::newRow("critical") << Call::Critical << int(Dialogs::Kind::Critical) << int(QMessageBox::Ok)
                              << int(QMessageBox::Ok);
    QTest::newRow("question") << Call::Question << int(Dialogs::Kind::Question)
                              << int(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)
                              << int(QMessageBox::No);
}

void TestScopedDialogs::recordsEveryBox()
{
    QFETCH(Call, which);
    QFETCH(int, kind);
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QWidget parent;
    ScopedDialogs dialogs;
    // A first box with no parent is recorded before the one under test, so the order and the
    // per-box parent can be checked.
    call(Call::Information, nullptr, QStringLiteral("first"), QStringLiteral("one"), QMessageBox::Ok,
         QMessageBox::NoButton);
    call(which, &parent, QStringLiteral("Title"), QStringLiteral("Text"), QMessageBox::StandardButtons(buttons),
         QMessageBox::StandardButton(defaultButton));

    QCOMPARE(dialogs.boxes().size(), 2);
    QCOMPARE(dialogs.texts(), QStringList({QStringLiteral("one"), QStringLiteral("Text")}));
    const Dialogs::Box box = dialogs.boxes().at(1);
    QCOMPARE(int(box.kind), kind);
    QCOMPARE(box.parent, &parent);
    QCOMPARE(box.title, QStringLiteral("Title"));
    QCOMPARE(box.text, QStringLiteral("Text"));
    QCOMPARE(int(box.buttons), buttons);
    QCOMPARE(int(box.defaultButton), defaultButton);
    QCOMPARE(dialogs.boxes().at(0).parent, static_cast<QWidget *>(nullptr));

    // clearBoxes() empties the record but the helper stays installed.
    dialogs.clearBoxes();
    QVERIFY(dialogs.boxes().isEmpty());
}

void TestScopedDialogs::scriptThenDefaultButton()
{
    ScopedDialogs dialogs;
    // Answers are used in the order they were queued: Yes first, then Cancel.
    dialogs.answer(QMessageBox::Yes);
    dialogs.answer(QMessageBox::Cancel);
    QCOMPARE(dialogs.pendingAnswers(), 2);
    QCOMPARE(ask(), QMessageBox::Yes);
    QCOMPARE(dialogs.pendingAnswers(), 1);
    QCOMPARE(ask(), QMessageBox::Cancel);
    QCOMPARE(dialogs.pendingAnswers(), 0);
    // The script is used up: the box's default button.
    QCOMPARE(ask(), QMessageBox::No);
    // Every box is recorded, whether a scripted answer or the default answered it.
    QCOMPARE(dialogs.boxes().size(), 3);
}

void TestScopedDialogs::defaultWithoutDefaultButton_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("answer");
    QTest::newRow("ok") << int(QMessageBox::Ok) << int(QMessageBox::Ok);
    // With no default button given, one of the box's own buttons answers: Yes from Yes|No and No
    // from No|Cancel.
    QTest::newRow("yes no") << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::Yes);
    QTest::newRow("no cancel") << int(QMessageBox::No | QMessageBox::Cancel) << int(QMessageBox::No);
    // With no buttons at all the answer is NoButton.
    QTest::newRow("none") << int(QMessageBox::NoButton) << int(QMessageBox::NoButton);
}

void TestScopedDialogs::defaultWithoutDefaultButton()
{
    QFETCH(int, buttons);
    QFETCH(int, answer);
    ScopedDialogs dialogs;
    // Only four arguments, so defaultButton takes its declared default.
    QCOMPARE(int(Dialogs::warning(nullptr, QString(), QString(), QMessageBox::StandardButtons(buttons))), answer);
}

void TestScopedDialogs::quitAndTray()
{
    ScopedDialogs dialogs;
    QCOMPARE(dialogs.quitRequests(), 0);
    // The helper counts the requests; the test application keeps running.
    Dialogs::quitApplication();
    Dialogs::quitApplication();
    QCOMPARE(dialogs.quitRequests(), 2);
    // While a helper is installed it reports no tray until told otherwise, whatever the real
    // desktop offers.
    QVERIFY(!Dialogs::systemTrayAvailable());
    dialogs.setSystemTrayAvailable(true);
    QVERIFY(Dialogs::systemTrayAvailable());
    dialogs.setSystemTrayAvailable(false);
    QVERIFY(!Dialogs::systemTrayAvailable());
}

void TestScopedDialogs::restoredAfterScope()
{
    // The real value is read first, and the outer helper is set to the opposite, so the test shows
    // each change on any host.
    const bool realTray = QSystemTrayIcon::isSystemTrayAvailable();
    {
        ScopedDialogs outer;
        outer.setSystemTrayAvailable(!realTray);
        {
            ScopedDialogs inner;
            inner.setSystemTrayAvailable(realTray);
            Dialogs::information(nullptr, QStringLiteral("inner"), QString());
            Dialogs::quitApplication();
            QCOMPARE(inner.boxes().size(), 1);
            // The inner helper's setting overrides the outer one.
            QCOMPARE(Dialogs::systemTrayAvailable(), realTray);
        }
        // The inner helper's boxes, quits and tray went with it.
        QVERIFY(outer.boxes().isEmpty());
        QCOMPARE(outer.quitRequests(), 0);
        // The outer setting is back once the inner helper is destroyed.
        QCOMPARE(Dialogs::systemTrayAvailable(), !realTray);
        Dialogs::information(nullptr, QStringLiteral("outer"), QString());
        QCOMPARE(outer.boxes().size(), 1);
        QCOMPARE(outer.boxes().at(0).title, QStringLiteral("outer"));
    }
    QCOMPARE(Dialogs::systemTrayAvailable(), realTray);
    // Nothing stays installed.
    Dialogs::Handler *left = Dialogs::setHandler(nullptr);
    QCOMPARE(left, static_cast<Dialogs::Handler *>(nullptr));
}

void TestScopedDialogs::realBoxWithoutHelper()
{
    QWidget parent;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QWidget *seenParent = nullptr;
    // question() blocks in its modal loop, so a timer that fires every 10 ms inspects and closes
    // the box from inside that loop.
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&] {
        // Until the box is shown there is no active modal widget, and the timer just waits for the
        // next tick.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            icon = box->icon();
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            seenParent = box->parentWidget();
            // Clicking No ends the box with No rather than the default Cancel, which shows the
            // answer came from the click.
            box->button(QMessageBox::No)->click();
        }
    });
    closer.start(10);
    const QMessageBox::StandardButton answer =
        Dialogs::question(&parent, QStringLiteral("Title"), QStringLiteral("Text"),
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    // Stopped so that the timer cannot fire during later tests.
    closer.stop();
    QCOMPARE(answer, QMessageBox::No);
    QCOMPARE(icon, QMessageBox::Question);
    QCOMPARE(title, QStringLiteral("Title"));
    QCOMPARE(text, QStringLiteral("Text"));
    QCOMPARE(int(buttons), int(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    QCOMPARE(seenParent, &parent);
}

// The real message box needs a QApplication, which QTEST_MAIN provides.
QTEST_MAIN(TestScopedDialogs)
#include "tst_scopeddialogs.moc"
