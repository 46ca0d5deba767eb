#include "gateway/hub/handoutration.h"

#include <QTest>

#include <chrono>

using namespace std::chrono;
using Clock = HandOutRation::Clock;

Q_DECLARE_METATYPE(QVector<qint64>)

// Times are microseconds from the ration's start: a take() at each of
// takesAtUs, and the wait each must be told.
class TestHandOutRation : public QObject
{
    Q_OBJECT

private slots:
    void waits_data();
    void waits();
};

void TestHandOutRation::waits_data()
{
    QTest::addColumn<double>("perSecond");
    QTest::addColumn<double>("burst");
    QTest::addColumn<QVector<qint64>>("takesAtUs");
    QTest::addColumn<QVector<qint64>>("waitsUs");

    // 100 a second: one every 10 ms once the burst is spent.
    QTest::newRow("burst at once, then paced") << 100.0 << 3.0 << QVector<qint64>{0, 0, 0, 0}
                                               << QVector<qint64>{0, 0, 0, 10000};
    // A caller that takes again before its wait is over queues behind it.
    QTest::newRow("early takes queue up") << 100.0 << 1.0 << QVector<qint64>{0, 0, 0, 5000}
                                          << QVector<qint64>{0, 10000, 20000, 25000};
    QTest::newRow("taken when due, no wait") << 100.0 << 1.0 << QVector<qint64>{0, 10000, 20000}
                                             << QVector<qint64>{0, 0, 0};
    // Half a hand-out saved up shortens the wait by half.
    QTest::newRow("part refilled") << 100.0 << 1.0 << QVector<qint64>{0, 5000} << QVector<qint64>{0, 5000};
    // A long quiet spell refills no more than the burst.
    QTest::newRow("refill capped at burst") << 100.0 << 2.0 << QVector<qint64>{0, 0, 10000000, 10000000, 10000000}
                                            << QVector<qint64>{0, 0, 0, 0, 10000};
    QTest::newRow("burst below one is one") << 100.0 << 0.0 << QVector<qint64>{0, 0} << QVector<qint64>{0, 10000};
}

void TestHandOutRation::waits()
{
    QFETCH(double, perSecond);
    QFETCH(double, burst);
    QFETCH(QVector<qint64>, takesAtUs);
    QFETCH(QVector<qint64>, waitsUs);

    const Clock::time_point start{seconds(1000)};
    HandOutRation ration(perSecond, burst, start);
    for (int i = 0; i < takesAtUs.size(); ++i) {
        const qint64 wait = duration_cast<microseconds>(ration.take(start + microseconds(takesAtUs[i]))).count();
        // Rounding of the double rate may leave a microsecond either way.
        QVERIFY2(qAbs(wait - waitsUs[i]) <= 1,
                 qPrintable(QStringLiteral("take %1: waited %2 us, expected %3 us").arg(i).arg(wait).arg(waitsUs[i])));
    }
}

QTEST_APPLESS_MAIN(TestHandOutRation)
#include "tst_handoutration.moc"
