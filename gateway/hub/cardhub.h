#pragma once

#include "gateway/hub/carddevice.h"
#include "gateway/hub/cardstate.h"
#include "gateway/hub/hubcommand.h"
#include "gateway/hub/hubevent.h"
#include "gateway/hub/hubsubscription.h"
#include "shared/eventlog/eventlog.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The card hub: every card the gateway serves, the state each last reported,
// and the commands on their way to them. The fronts (Modbus, MQTT, HTTP)
// speak in card names, unit IDs and line names ("in3", "out5"); only the
// hub knows transports and how a card is reached.
//
// How a front uses it, from any thread:
//
//   Cards      cardCount(), info(k), findCard(name), findUnit(unit): fixed
//              while the hub lives. Card k is the k-th card configured.
//   State      state(k) is a copy of card k's last reported state (link,
//              frame, groups, input and output words, generators running,
//              card type, firmware, counters, reports/s); cheap enough for
//              every read request. snapshot() gives every card with its info.
//   Events     subscribe(capacity, notify) gives the front its own bounded
//              queue of HubEvents: every report (host time in µs, frame,
//              group, words, the lines it changed) and every link change, in
//              order per card. A front that falls behind loses its oldest
//              events, counted in dropped(); the hub never waits for it.
//              Dropping the last shared_ptr ends the subscription.
//   Commands   submit(k, command, done) queues a command for card k's worker
//              and returns at once; done runs exactly once, with the card's
//              confirmation (status and the panel's error text). It runs on
//              a hub or card thread (or the caller's, when refused at once)
//              and must return quickly. execute(k, command) is the same for
//              a thread that may block: it waits for the answer, and carries
//              the command out itself when the card's worker has nothing to
//              do, which saves two thread switches per command. A command
//              refused without reaching the card: read-only (25), a line,
//              generator or unit outside the card (16, 17, 5), the link down
//              (21), too many waiting (21). A write completes only once
//              state(k) shows it, so a read after the answer sees the new
//              level.
//   Counters   state(k).counters: reports, reports lost to frame gaps,
//              writes, failed writes, link drops, time of the last report;
//              reportsDropped() for events the fronts never got because
//              the hub's own queue was full (the state has them).
class CardHub
{
public:
    struct Card
    {
        CardLocation location;
        QString name;
        int unit = 1;
    };

    struct Options
    {
        int pollMs = 250;         // how often the links and generators are looked at
        int redialMs = 1000;      // between attempts at a card that never answered
        int confirmWaitMs = 1000; // longest wait for the report that shows a confirmed write
        std::size_t inboxLimit = 1 << 16;
        std::size_t commandLimit = 64; // commands waiting per card
        bool readOnly = false;
    };

    // Thread-safe; the gateway writes each event as a line of its log.
    using LogSink = std::function<void(const LogEvent &event)>;
    using Completion = std::function<void(const CommandResult &result)>;

    CardHub(QVector<Card> cards, DeviceFactory factory, Options options, LogSink sink = {});
    ~CardHub(); // stop()
    CardHub(const CardHub &) = delete;
    CardHub &operator=(const CardHub &) = delete;

    // Dials every card in the background.
    void start();
    // Closes every card; commands still waiting complete with a failure.
    void stop();

    int cardCount() const { return int(cardSlots.size()); }
    const CardInfo &info(int card) const;
    int findCard(const QString &name) const;
    int findUnit(int unit) const;
    bool readOnly() const { return options.readOnly; }

    CardState state(int card) const;
    QVector<CardSnapshot> snapshot() const;

    std::shared_ptr<HubSubscription> subscribe(std::size_t capacity, std::function<void()> notify = {});

    void submit(int card, HubCommand command, Completion done);
    std::future<CommandResult> submit(int card, HubCommand command);
    CommandResult execute(int card, HubCommand command);

    std::uint64_t reportsDropped() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Slot;
    // A confirmed write waiting for the report that shows it.
    struct Pending
    {
        std::array<std::uint32_t, CardState::MaxGroups> mask{};
        std::array<std::uint32_t, CardState::MaxGroups> levels{};
        CommandResult result;
        Completion done;
        Clock::time_point deadline;

        bool shownBy(const CardState &state) const;
    };
    using Ready = std::vector<std::pair<Completion, CommandResult>>;

    // A report, applied on the card's own thread so that a write's answer
    // need not wait for another; its event goes to the hub's thread.
    void apply(int card, unsigned group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame);
    void run();
    void poll(Ready &ready, bool rates);
    // With the card's lock held, so that a card's events queue in the order
    // its state changed.
    void queue(const HubEvent &event);
    void publish(const std::vector<HubEvent> &events);
    // The status a command is refused with before it reaches the card, or -1.
    int refusal(int card, const HubCommand &command) const;
    void finished(int card, const HubCommand &command, int status, Completion done);
    // Runs task on the hub's thread, a few milliseconds later at most.
    void later(std::function<void()> task);
    void log(const LogEvent &event) const;
    HubEvent linkEvent(int card, bool up) const;

    // How soon the hub's thread writes what later() left it while commands are under way.
    static constexpr int LaterMs = 5;

    const Options options;
    const LogSink logSink;
    std::vector<std::unique_ptr<Slot>> cardSlots;

    mutable std::mutex inboxMutex;
    std::condition_variable inboxWake;
    std::vector<HubEvent> inbox;
    std::vector<std::function<void()>> deferred;
    std::atomic<int> inFlight{0}; // commands between their acceptance and their answer
    std::uint64_t inboxDropped = 0;
    bool stopping = false;

    std::mutex subscribersMutex;
    std::vector<std::weak_ptr<HubSubscription>> subscribers;
    std::atomic<bool> hasSubscribers{false};
    std::atomic<bool> closing{false};

    std::thread thread;
    bool started = false;
};
