#pragma once

#include "gateway/hub/cardhub.h"
#include "gateway/hub/latencyhistogram.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The status page's live updates as Server-Sent Events, for every attached
// client: a snapshot of every card first, then each report, link change and,
// once a second, the cards' rates. One thread takes the hub's events, formats
// each once and hands the text to every client's own queue; a client that
// falls too far behind is dropped, so nobody ever waits for a slow reader.
// Each hand-out wakes and writes to every client, so they are rationed:
// up to burst at once, refilled at handOutsPerSecond. Changes that come
// now and then go out at once; under load, what arrives meanwhile is
// gathered into one piece per client.
class LiveFeed
{
public:
    struct Options
    {
        int maxClients = 64;
        std::size_t clientQueueBytes = 4u << 20; // more unsent than this drops the client
        double handOutsPerSecond = 75;
        double burst = 20;
        int historySize = 100; // changes kept per card
        std::size_t hubQueue = 1u << 16;
        int statsMs = 1000;
    };

    class Client
    {
    public:
        // Waits up to waitMs for events and appends their text to out (which
        // stays empty when none came). False once the client was dropped or
        // the feed closed: the connection ends.
        bool next(std::string &out, int waitMs);
        bool dropped() const;

    private:
        friend class LiveFeed;
        // True when this text was one too many and dropped the client.
        bool push(const std::shared_ptr<const std::string> &text, std::size_t limit);
        void close(bool slow);

        mutable std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::shared_ptr<const std::string>> queue;
        std::size_t bytes = 0;
        bool closed = false;
        bool slow = false;
    };

    LiveFeed(CardHub &hub, Options options);
    ~LiveFeed(); // stop()
    LiveFeed(const LiveFeed &) = delete;
    LiveFeed &operator=(const LiveFeed &) = delete;

    void start();
    // Ends every client's stream, then the feed's thread.
    void stop();

    // A new client, its queue starting with the snapshot; null when
    // maxClients are attached already.
    std::shared_ptr<Client> attach();
    void detach(const std::shared_ptr<Client> &client);

    // Every card as the page starts from: name, address, unit, link, frame,
    // levels, counters and its last changes, newest first.
    QJsonArray cards() const;

    int clientCount() const;
    std::uint64_t refusedCount() const { return refused.load(); }
    std::uint64_t droppedCount() const { return droppedSlow.load(); }
    // From a report reaching the gateway to its text in the clients' queues.
    LatencyHistogram latency() const;

    // The SSE text of one event ("event: NAME\ndata: JSON\n\n").
    static std::string sseEvent(const char *name, const QJsonValue &data);

private:
    struct Change
    {
        std::int64_t wallMs = 0;
        int frame = -1;
        QString line; // "in3", "out5"; empty for a link change
        bool on = false;
    };
    // A card as the events so far left it: what the clients were told.
    struct View
    {
        bool linkUp = false;
        int frame = -1;
        std::array<std::uint32_t, CardState::MaxGroups> inputs{};
        std::array<std::uint32_t, CardState::MaxGroups> outputs{};
        std::deque<Change> history; // newest first
    };

    void run();
    // Hands events to every client and keeps the views and histories.
    void dispatch(const std::vector<HubEvent> &events);
    void resync();
    void addChange(View &view, Change change);
    QJsonArray cardsLocked(const QVector<CardSnapshot> &snapshot) const;
    QJsonObject eventJson(const HubEvent &event, std::int64_t wallMs) const;
    QJsonArray stats() const;
    void broadcast(const std::shared_ptr<const std::string> &text);

    CardHub &hub;
    const Options options;
    mutable std::mutex histogramMutex;
    LatencyHistogram histogram;
    std::shared_ptr<HubSubscription> subscription;

    mutable std::mutex mutex; // views and clients
    std::vector<View> views;
    std::vector<std::shared_ptr<Client>> clients;

    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> droppedSlow{0};
    std::thread thread;
};
