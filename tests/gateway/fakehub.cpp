#include "tests/gateway/fakehub.h"

#include <QTest>

CardHub::Options FakeHub::quickOptions()
{
    CardHub::Options options;
    options.pollMs = 10;
    options.redialMs = 10;
    // Ten minutes, far beyond any HangMs wait in the tests, so a write always ends with the card's
    // report and never with this timeout.
    options.confirmWaitMs = 600000;
    return options;
}

FakeHub::FakeHub(int count, CardHub::Options options, int groups)
{
    QVector<CardHub::Card> setup;
    for (int k = 0; k < count; ++k) {
        cards.push_back(std::make_shared<FakeCard>());
        cards.back()->setGroups(groups);
        setup.append({{CardLocation::Transport::Net, QStringLiteral("127.0.0.1:%1").arg(8088 + k)},
                      QStringLiteral("card%1").arg(k),
                      k + 1});
    }
    hub = std::make_unique<CardHub>(setup, FakeCard::factory(cards), options, sink());
}

CardHub::LogSink FakeHub::sink()
{
    return [this](const LogEvent &e) {
        // Hub threads and a front may log at once, and logLines() reads the same list, so every
        // append takes the lock.
        std::lock_guard<std::mutex> lock(logMutex);
        log << QString::fromUtf8(e.format(LogFormat::Text, 0)).trimmed();
    };
}

bool FakeHub::startAndWaitUp()
{
    hub->start();
    return waitAllUp();
}

bool FakeHub::waitAllUp()
{
    // Polls for at most HangMs; it is false if any card's link is still down by then.
    return QTest::qWaitFor([this] {
        for (int k = 0; k < hub->cardCount(); ++k) {
            if (!hub->state(k).linkUp)
                return false;
        }
        return true;
    },
                           HangMs);
}

QStringList FakeHub::logLines(const QString &containing)
{
    std::lock_guard<std::mutex> lock(logMutex);
    return log.filter(containing);
}
