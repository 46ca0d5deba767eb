/*
 * Qt Test suite for the LED button and the labelled LED widget. It checks that a button starts off
 * with the fixed off style sheet, how the widget lays out its LED and number label, and that in
 * clickable mode a mouse press toggles the state and emits on_click with the id and the new state.
 * It also checks that releases, setState and presses in non-clickable mode emit nothing. Each slot
 * builds its own objects on the stack, so the only thing the tests share is the two style strings.
 */
#include "boardpanel/panel/ledbutton.h"
#include "boardpanel/panel/ledwidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Written out here on purpose: the looks are part of the interface.
const QString onLook = QStringLiteral(
    "min-width: 16px; min-height: 16px;max-width:16px; max-height: 16px;border-radius: 8px;  "
    "border:1px solid green;background:rgb(0,255,0)");
const QString offLook = QStringLiteral(
    "min-width: 16px; min-height: 16px;max-width:16px; max-height: 16px;border-radius: 8px;  "
    "border:1px solid grey;background:rgb(152,152,152)");
} // namespace

class TestLedWidget : public QObject
{
    Q_OBJECT

private slots:
    void buttonStartsOffAndTakesLooks();
    void widgetLayout();
    void anyButtonToggles_data();
    void anyButtonToggles();
    void twoPressesEmitTrueThenFalse();
    void releaseDoesNothing();
    void inputLedIgnoresPresses();
    void setStateEmitsNothing();
    void sameStateKeepsStyle();
};

void TestLedWidget::buttonStartsOffAndTakesLooks()
{
    // The test relies on a new button having no parent, being off and already carrying offLook
    // before any setState call.
    LedButton led(true);
    QVERIFY(!led.parent());
    QVERIFY(!led.state());
    QCOMPARE(led.styleSheet(), offLook);
    led.setState(true);
    QVERIFY(led.state());
    QCOMPARE(led.styleSheet(), onLook);
    led.setState(false);
    QCOMPARE(led.styleSheet(), offLook);
}

void TestLedWidget::widgetLayout()
{
    QWidget host;
    // The id 17 must show up both as the label text and through id(), and the LED must be
    // reparented to the widget itself.
    LedWidget widget(true, 17, &host);
    auto *layout = qobject_cast<QHBoxLayout *>(widget.layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), QMargins(5, 5, 5, 5));
    QCOMPARE(layout->count(), 2);
    // Order matters: the LED comes first and the number label second.
    QCOMPARE(layout->itemAt(0)->widget(), widget.led());
    QCOMPARE(layout->itemAt(1)->widget(), widget.numberLabel());
    QCOMPARE(widget.numberLabel()->text(), QStringLiteral("17"));
    QCOMPARE(widget.numberLabel()->minimumSize(), QSize(16, 16));
    QCOMPARE(widget.led()->parent(), &widget);
    QCOMPARE(widget.id(), 17);
}

void TestLedWidget::anyButtonToggles_data()
{
    QTest::addColumn<int>("button");
    // Buttons are stored as int and cast back in the test, so every row runs the same toggle
    // check.
    QTest::newRow("left") << int(Qt::LeftButton);
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
}

void TestLedWidget::anyButtonToggles()
{
    QFETCH(int, button);
    LedWidget widget(true, 3, nullptr);
    QSignalSpy spy(&widget, &LedWidget::on_click);
    // A single press, with no release, must be enough to toggle and emit; the signal arguments are
    // the id first and then the new state.
    QTest::mousePress(&widget, Qt::MouseButton(button));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 3);
    QCOMPARE(spy.at(0).at(1).toBool(), true);
    QVERIFY(widget.state());
    QCOMPARE(widget.led()->styleSheet(), onLook);
}

void TestLedWidget::twoPressesEmitTrueThenFalse()
{
    LedWidget widget(true, 0, nullptr);
    QSignalSpy spy(&widget, &LedWidget::on_click);
    // mouseClick sends a press and a release, so each click toggles once: the first emits true and
    // the second false.
    QTest::mouseClick(&widget, Qt::LeftButton);
    QTest::mouseClick(&widget, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(1).toBool(), true);
    QCOMPARE(spy.at(1).at(1).toBool(), false);
    QVERIFY(!widget.state());
    QCOMPARE(widget.led()->styleSheet(), offLook);
}

void TestLedWidget::releaseDoesNothing()
{
    LedWidget widget(true, 0, nullptr);
    QSignalSpy spy(&widget, &LedWidget::on_click);
    QTest::mouseRelease(&widget, Qt::LeftButton);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!widget.state());
}

void TestLedWidget::inputLedIgnoresPresses()
{
    // Passing false makes the widget ignore presses, yet setState still works; the spy is created
    // afterwards so only the clicks are counted.
    LedWidget widget(false, 4, nullptr);
    widget.setState(true);
    QSignalSpy spy(&widget, &LedWidget::on_click);
    QTest::mouseClick(&widget, Qt::LeftButton);
    QTest::mouseClick(&widget, Qt::RightButton);
    QCOMPARE(spy.count(), 0);
    QVERIFY(widget.state());
    QCOMPARE(widget.led()->styleSheet(), onLook);
}

void TestLedWidget::setStateEmitsNothing()
{
    LedWidget widget(true, 1, nullptr);
    QSignalSpy spy(&widget, &LedWidget::on_click);
    // The widget starts off, so this call changes nothing; the repeated true below checks that
    // setState never emits, whether or not the state changes.
    widget.setState(false);
    QCOMPARE(widget.led()->styleSheet(), offLook);
    widget.setState(true);
    widget.setState(true);
    QCOMPARE(widget.led()->styleSheet(), onLook);
    QCOMPARE(spy.count(), 0);
}

// A style sheet re-polishes the LED, which the page cannot afford for all
// 64 of them on every redraw: only a change of state may set one.
void TestLedWidget::sameStateKeepsStyle()
{
    LedButton led(false);
    int restyles = 0;
    // Counts StyleChange events reaching the LED and returns false, so the LED still handles them.
    struct Counter : QObject
    {
        int &count;
        explicit Counter(int &count)
            : count(count) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::StyleChange)
                ++count;
            return false;
        }
    } counter(restyles);
    // Polishing before the filter is installed keeps the style events from the initial look out of
    // the count.
    led.ensurePolished();
    led.installEventFilter(&counter);
    led.setState(false);
    QCOMPARE(restyles, 0);
    led.setState(true);
    QVERIFY(restyles > 0);
    // Only relative counts are compared, since one style change may send more than one StyleChange
    // event.
    const int afterOn = restyles;
    led.setState(true);
    QCOMPARE(restyles, afterOn);
    QCOMPARE(led.styleSheet(), onLook);
    led.setState(false);
    QVERIFY(restyles > afterOn);
    QCOMPARE(led.styleSheet(), offLook);
}

// QTEST_MAIN runs the slots in declared order, and anyButtonToggles runs once for each row; the
// moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestLedWidget)
#include "tst_ledwidget.moc"
