#pragma once

#include "gateway/hub/cardhub.h"
#include "tests/gateway/fakecarddevice.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// Scripted cards behind a hub, named card0, card1, ... with units 1, 2, ...,
// and the hub's log kept as text lines: the rig of the hub's tests and of
// the fronts' tests. The hub is started by start() or by the test.
struct FakeHub
{
    static constexpr int HangMs = 30000;

    // Quick to look at links and to dial; a write is never answered in
    // place of its report.
    static CardHub::Options quickOptions();

    explicit FakeHub(int count, CardHub::Options options = quickOptions(), int groups = 1);

    // Starts the hub, then waits until every card is up.
    bool startAndWaitUp();
    bool waitAllUp();
    QStringList logLines(const QString &containing);
    // For a front beside the hub: its lines go to the same log.
    CardHub::LogSink sink();

    std::vector<std::shared_ptr<FakeCard>> cards;
    std::mutex logMutex;
    QStringList log;
    // Last, so that it goes first: its threads log until it has stopped.
    std::unique_ptr<CardHub> hub;
};
