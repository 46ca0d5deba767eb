#pragma once

#include "gateway/hub/cardhub.h"
#include "tests/gateway/fakecarddevice.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// Scripted cards behind a hub, as the tests of a front set them up: card K
// is cardK at 127.0.0.1:8088+K, unit K+1. What the hub logs, and whatever
// else logs through sink(), is kept. Make the front after this and let it
// go first: it reads the hub until it stops.
class FakeCardHub
{
public:
    // Links looked at and absent cards dialled every 10 ms; a confirmed
    // write never answered in place of its report.
    static CardHub::Options quickOptions();

    explicit FakeCardHub(int count, CardHub::Options options = quickOptions(), int groups = 1);
    ~FakeCardHub();

    CardHub::LogSink sink();
    // Starts the hub and waits until every card's link is up.
    bool startAndWaitUp();
    QStringList logLines(const QString &containing);

    std::vector<std::shared_ptr<FakeCard>> cards;
    std::unique_ptr<CardHub> hub;

private:
    std::mutex logMutex;
    QStringList log;
};
