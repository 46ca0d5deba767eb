#include "tests/keldasim/simprocess.h"
#include "tests/support/boardconformance.h"

#include <QtTest>

// The board protocol cases against one card of a keldasim process: its
// inputs set by control commands, its outputs read from its log.

namespace {

class KeldaSimTarget : public BoardTarget
{
public:
    bool open() override
    {
        // A burst's requests and replies would only fill the test's memory.
        sim.skip({QStringLiteral("request"), QStringLiteral("reply")});
        return sim.start({QStringLiteral("--control")}, 1);
    }

    // The cards start as the process does, before any host can connect.
    bool startEngine() override { return false; }

    quint16 port() const override { return sim.ports.at(0); }

    bool waitForHosts(int count) override
    {
        return sim.pumpUntil([&] { return sim.eventsOf(QStringLiteral("connect")).size() >= count; }, 10000);
    }

    void setInput(int line, bool on) override
    {
        const QStringList answer = sim.command(QStringLiteral("input 0 %1 %2").arg(line).arg(on ? 1 : 0));
        QVERIFY2(answer.value(answer.size() - 1) == QLatin1String("ok"), qPrintable(answer.join(QLatin1Char('\n'))));
    }

    bool outputOn(int line) override
    {
        bool on = false;
        for (const QJsonObject &event : sim.eventsOf(QStringLiteral("output"))) {
            if (event.value(QStringLiteral("line")).toInt() == line)
                on = event.value(QStringLiteral("level")).toInt() == 1;
        }
        return on;
    }

private:
    mutable SimProcess sim;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BoardConformance test([] { return std::make_unique<KeldaSimTarget>(); });
    return QTest::qExec(&test, argc, argv);
}
