#include <QtTest>

#include "cardengine/steadyclock.h"

#include <time.h>

// keldasim arms a timerfd on CLOCK_MONOTONIC with the engine clock's
// readings, so they must be that clock's and not, say, counted from the
// clock's own start.

namespace {

std::int64_t monotonicNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

class TestSteadyClock : public QObject
{
    Q_OBJECT

private slots:
    void readsClockMonotonic()
    {
        SteadyClock clock;
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t before = monotonicNs();
            const std::int64_t reading = clock.nowNs();
            const std::int64_t after = monotonicNs();
            QVERIFY(before <= reading);
            QVERIFY(reading <= after);
        }
    }
};

QTEST_GUILESS_MAIN(TestSteadyClock)
#include "tst_steadyclock.moc"
