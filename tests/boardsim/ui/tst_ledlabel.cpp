/*
 * Tests LEDLabel, a widget that pairs a 30-pixel lamp with a caption, mostly by comparing the
 * lamp's exact style sheet after each action. Mouse presses, releases and clicks go to the
 * LEDLabel itself at points over the lamp, the caption or the gap between them. A QSignalSpy on
 * clicked counts emissions and records their bool argument. The expected sheets are literal text,
 * so any change to the widget's styling must change them too. Each case builds its own widget, so
 * no state carries from one case to the next.
 */
#include "boardsim/ui/ledlabel.h"

#include <QColor>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Lit look: full green at full opacity. It is compared string for string with
// lamp()->styleSheet(), so even the spacing inside the sheet matters.
const QString OnSheet = QStringLiteral(
    "QLabel {   background-color: #00ff00;   border-radius: 15px;   border: 1px solid darkgray;   opacity: 1.0;}");
// Unlit look. #005500 is the name of QColor(Qt::green).darker(300), as newLedIsOff checks, so the
// darker shade follows from the lit colour.
const QString OffSheet = QStringLiteral(
    "QLabel {   background-color: #005500;   border-radius: 15px;   border: 1px solid darkgray;   opacity: 0.3;}");
// Caption sheet, expected to stay the same whatever the lamp's state.
const QString TextSheet = QStringLiteral("QLabel {   color: black;   font-size: 18px;   padding-left: 2px;}");

// Look while the left button is held on the widget: the current on or off colour at opacity 0.7.
// For example, pressedSheet(false) is the #005500 sheet with 0.7. Clickable and non-clickable LEDs
// expect the same look.
QString pressedSheet(bool on)
{
    return QStringLiteral("QLabel {   background-color: %1;   border-radius: 15px;   border: 1px solid "
                          "darkgray;   opacity: 0.7;}")
        .arg(on ? QStringLiteral("#00ff00") : QStringLiteral("#005500"));
}

} // namespace

// QtTest runs each private slot as one case, and each slot ending in _data supplies rows to the
// slot of the same name.
class TestLedLabel : public QObject
{
    Q_OBJECT

private slots:
    void newLedIsOff();
    void layoutAndSizes();
    void clickTogglesAndEmits_data();
    void clickTogglesAndEmits();
    void pressLookOnNonClickable();
    void pressOutsideDoesNothing_data();
    void pressOutsideDoesNothing();
    void releaseOutsideRestoresLook();
    void rightButtonDoesNothing();
    void setStateSameStateIsSilent();
    void setStateChangesLook();

private:
    // Builds a shown LED captioned "17". Positions such as the caption's x are only checked after
    // show() and exposure. A failed exposure only warns, so the comparisons that follow report the
    // actual mismatch.
    std::unique_ptr<LEDLabel> makeShown(bool clickable = true)
    {
        auto led = std::make_unique<LEDLabel>();
        led->setClickable(clickable);
        led->setText(QStringLiteral("17"));
        led->show();
        if (!QTest::qWaitForWindowExposed(led.get()))
            qWarning("LED window not exposed");
        return led;
    }
};

// A default LED is off, clickable and without text, and it already carries the off and caption
// sheets before it is shown.
void TestLedLabel::newLedIsOff()
{
    LEDLabel led;
    // Pins the shade in OffSheet to the colour arithmetic so the two cannot drift apart.
    QCOMPARE(QColor(Qt::green).darker(300).name(), QStringLiteral("#005500"));
    QVERIFY(!led.state());
    QVERIFY(led.clickable());
    QCOMPARE(led.lamp()->styleSheet(), OffSheet);
    QCOMPARE(led.textLabel()->styleSheet(), TextSheet);
    QCOMPARE(led.text(), QString());
    QCOMPARE(led.textLabel()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
}

// The LED has a fixed size, mouse tracking and the lamp at its origin. The caption starts at x =
// 32, right after the 30-pixel lamp.
void TestLedLabel::layoutAndSizes()
{
    auto led = makeShown();
    QCOMPARE(led->lamp()->size(), QSize(30, 30));
    QCOMPARE(led->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(led->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(led->hasMouseTracking());
    QCOMPARE(led->lamp()->pos(), QPoint(0, 0));
    // caption right of the lamp with a 2-pixel gap
    QCOMPARE(led->textLabel()->x(), 32);
    QCOMPARE(led->text(), QStringLiteral("17"));
}

// Runs the click case once on the lamp and once on the caption; both must toggle.
void TestLedLabel::clickTogglesAndEmits_data()
{
    QTest::addColumn<bool>("onCaption");
    QTest::newRow("lamp") << false;
    QTest::newRow("caption") << true;
}

void TestLedLabel::clickTogglesAndEmits()
{
    QFETCH(bool, onCaption);
    auto led = makeShown();
    QSignalSpy spy(led.get(), &LEDLabel::clicked);
    // The cast gives both branches of the conditional the same QWidget pointer type.
    const QWidget *target = onCaption ? static_cast<QWidget *>(led->textLabel()) : led->lamp();
    // Child geometry is in the LED's own coordinates, so its centre is a valid point for events
    // sent to the LED.
    const QPoint pos = target->geometry().center();

    // A full click turns the LED from off to on, restyles the lamp and emits clicked(true) once.
    QTest::mouseClick(led.get(), Qt::LeftButton, {}, pos);
    QVERIFY(led->state());
    QCOMPARE(led->lamp()->styleSheet(), OnSheet);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);

    // A second click at the same point turns it back off and emits clicked(false), for two
    // emissions in all.
    QTest::mouseClick(led.get(), Qt::LeftButton, {}, pos);
    QVERIFY(!led->state());
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
}

// A non-clickable LED still shows the pressed look while held. Release restores the sheet for its
// current state without toggling or emitting.
void TestLedLabel::pressLookOnNonClickable()
{
    auto led = makeShown(false);
    QSignalSpy spy(led.get(), &LEDLabel::clicked);
    const QPoint pos = led->lamp()->geometry().center();

    QTest::mousePress(led.get(), Qt::LeftButton, {}, pos);
    QCOMPARE(led->lamp()->styleSheet(), pressedSheet(false));
    QTest::mouseRelease(led.get(), Qt::LeftButton, {}, pos);
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    QVERIFY(!led->state());
    QCOMPARE(spy.count(), 0);

    // Turned on by code, the LED now shows the pressed look in the on colour.
    led->setState(true);
    QTest::mousePress(led.get(), Qt::LeftButton, {}, pos);
    QCOMPARE(led->lamp()->styleSheet(), pressedSheet(true));
    QTest::mouseRelease(led.get(), Qt::LeftButton, {}, pos);
    QCOMPARE(led->lamp()->styleSheet(), OnSheet);
    QCOMPARE(spy.count(), 0);
}

// Both points lie in the two pixel columns x = 30 and 31, between the 30-pixel lamp and the
// caption at x = 32.
void TestLedLabel::pressOutsideDoesNothing_data()
{
    QTest::addColumn<QPoint>("outside");
    // the 2-pixel gap between lamp and caption
    QTest::newRow("gap left") << QPoint(30, 15);
    QTest::newRow("gap right") << QPoint(31, 2);
}

void TestLedLabel::pressOutsideDoesNothing()
{
    QFETCH(QPoint, outside);
    auto led = makeShown();
    // These checks confirm the point is inside the widget but outside both children, so the case
    // really tests the gap.
    QVERIFY(led->rect().contains(outside));
    QVERIFY(!led->lamp()->geometry().contains(outside));
    QVERIFY(!led->textLabel()->geometry().contains(outside));
    QSignalSpy spy(led.get(), &LEDLabel::clicked);

    // A press that starts in the gap never arms the widget: the lamp keeps the off sheet, and the
    // later release over the lamp is not treated as a click.
    QTest::mousePress(led.get(), Qt::LeftButton, {}, outside);
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    // started outside, released inside: still nothing
    QTest::mouseRelease(led.get(), Qt::LeftButton, {}, led->lamp()->geometry().center());
    QVERIFY(!led->state());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
}

void TestLedLabel::releaseOutsideRestoresLook()
{
    auto led = makeShown();
    QSignalSpy spy(led.get(), &LEDLabel::clicked);
    QTest::mousePress(led.get(), Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(led->lamp()->styleSheet(), pressedSheet(false));
    // (500, 500) lies far outside the fixed-size widget. Releasing there cancels the press and
    // restores the off look without a click.
    QTest::mouseRelease(led.get(), Qt::LeftButton, {}, QPoint(500, 500));
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    QVERIFY(!led->state());
    QCOMPARE(spy.count(), 0);

    // the next click inside works as usual
    QTest::mouseClick(led.get(), Qt::LeftButton, {}, QPoint(15, 15));
    QVERIFY(led->state());
    QCOMPARE(spy.count(), 1);
}

// Only the left button acts: a right press neither shows the pressed look nor toggles nor emits.
void TestLedLabel::rightButtonDoesNothing()
{
    auto led = makeShown();
    QSignalSpy spy(led.get(), &LEDLabel::clicked);
    QTest::mousePress(led.get(), Qt::RightButton, {}, QPoint(15, 15));
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    QTest::mouseRelease(led.get(), Qt::RightButton, {}, QPoint(15, 15));
    QVERIFY(!led->state());
    QCOMPARE(led->lamp()->styleSheet(), OffSheet);
    QCOMPARE(spy.count(), 0);
}

// setState with the state the LED already has does nothing at all.
void TestLedLabel::setStateSameStateIsSilent()
{
    LEDLabel led;
    QSignalSpy spy(&led, &LEDLabel::clicked);
    led.setState(true);
    QCOMPARE(led.lamp()->styleSheet(), OnSheet);

    // a marker sheet shows whether the lamp is restyled
    led.lamp()->setStyleSheet(QStringLiteral("marker"));
    // The marker surviving this call shows no restyle happened. A spy count of 0 shows setState
    // never emits clicked.
    led.setState(true);
    QCOMPARE(led.lamp()->styleSheet(), QStringLiteral("marker"));
    QVERIFY(led.state());
    QCOMPARE(spy.count(), 0);
}

// setState restyles the lamp in both directions without emitting clicked.
void TestLedLabel::setStateChangesLook()
{
    LEDLabel led;
    QSignalSpy spy(&led, &LEDLabel::clicked);
    led.setState(true);
    QCOMPARE(led.lamp()->styleSheet(), OnSheet);
    led.setState(false);
    QCOMPARE(led.lamp()->styleSheet(), OffSheet);
    QCOMPARE(spy.count(), 0);
}

// QTEST_MAIN creates the application object that widgets need and runs every private slot in
// order.
QTEST_MAIN(TestLedLabel)
#include "tst_ledlabel.moc"
