#pragma once

#include "gateway/hub/cardhub.h"
#include "gateway/mqtt/mqttmetrics.h"
#include "gateway/mqtt/mqttsettings.h"
#include "shared/eventlog/eventlog.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// The gateway's MQTT front: every card's lines, availability and reports as
// topics on a broker (see MqttTopics), sets and requests from there to the
// cards, and Home Assistant discovery.
//
// libmosquitto runs the connection on a network thread of its own: it
// keeps the connection and reconnects with a backoff of 1 s doubling to
// 30 s. It does so only once a first connection was under way, and gives up
// on some errors (a TLS connection the broker dropped): the front dials
// until then, and again after, with the same backoff. The will ("offline" on BASE/availability) is set before the first
// connect; on every connect the subscriptions, the gateway's availability,
// each card's availability and every line of every card that has answered
// are sent again, since the broker may have lost its retained store.
//
// The hub's events come through a queue of the front's own and a thread of
// the front's own publishes them, so the card callbacks and the other fronts
// never wait for the broker. While the broker is away the latest state of
// each line is kept (sent on connect) and up to QueueLimit reports are held;
// reports beyond that are dropped, counted and logged.
class MqttFront
{
public:
    using LogSink = std::function<void(const LogEvent &event)>;

    // Reports held, or on their way to the broker, at most.
    static constexpr std::size_t QueueLimit = 10000;

    MqttFront(CardHub &hub, MqttSettings settings, LogSink sink = {});
    ~MqttFront(); // stop()
    MqttFront(const MqttFront &) = delete;
    MqttFront &operator=(const MqttFront &) = delete;

    // Checks the topics and card names, sets up the client and starts
    // dialling; false with error set for what no retry can mend (a bad base
    // topic, a card name that is no topic level, TLS files libmosquitto
    // refuses). An unreachable broker is not an error: it is dialled until
    // it answers.
    bool start(QString &error);
    // Says "offline" for the gateway and every card, waits a little for the
    // broker to take that, disconnects and ends the threads. Commands still
    // running answer nowhere.
    void stop();

    MqttMetrics metrics() const;

private:
    struct Card
    {
        QString name;
        QByteArray availabilityTopic;
        QByteArray reportTopic;
        QByteArray responseTopic;
        std::vector<QByteArray> inTopics; // by line, made as needed
        std::vector<QByteArray> outTopics;
        bool known = false; // the card has reported: its lines are known
        bool linkUp = false;
        int groups = 1;
        std::array<std::uint32_t, CardState::MaxGroups> inputs{};
        std::array<std::uint32_t, CardState::MaxGroups> outputs{};
        // What the broker was last given of the lines.
        bool sent = false;
        std::array<std::uint32_t, CardState::MaxGroups> sentInputs{};
        std::array<std::uint32_t, CardState::MaxGroups> sentOutputs{};
        bool dirty = false; // lines changed that the broker was not given yet
    };
    struct Held
    {
        int card;
        QByteArray payload;
        std::int64_t timeUs;
    };
    // Lets answers of commands still running reach the client only while it
    // exists: they may finish after the front has stopped.
    struct Responder
    {
        std::mutex mutex;
        mosquitto *client = nullptr;
        int qos = 1;
        void send(const QByteArray &topic, const QByteArray &payload);
    };

    static void onConnect(mosquitto *client, void *self, int rc);
    static void onDisconnect(mosquitto *client, void *self, int rc);
    static void onPublish(mosquitto *client, void *self, int mid);
    static void onMessage(mosquitto *client, void *self, const mosquitto_message *message);
    static void onLog(mosquitto *client, void *self, int level, const char *text);

    void connected(int rc);
    void disconnected(int rc);
    void published(int mid);
    void received(const QByteArray &topic, const QByteArray &payload, bool retained);
    void handleSet(int card, const QByteArray &topic, const QString &lineText, const QByteArray &payload);
    void handleRequest(int card, const QByteArray &payload);
    void watchNetworkThread();
    void dial();

    void run();
    void apply(const HubEvent &event);
    void resync();
    void flush();
    void republish();
    void sendDiscovery(int card);
    void publishLines(Card &card, bool all);
    void queueReport(const HubEvent &event);
    bool sendReport(const QByteArray &topic, const QByteArray &payload, std::int64_t timeUs);
    bool send(const QByteArray &topic, const QByteArray &payload, bool retain);
    const QByteArray &lineTopic(Card &card, bool output, int line);
    std::size_t pendingReports() const;
    void logDrops(bool roomAgain);
    void log(const LogEvent &event) const;

    CardHub &hub;
    const MqttSettings settings;
    const LogSink logSink;
    QHash<QString, int> cardsByName;

    mosquitto *client = nullptr;
    std::shared_ptr<Responder> responder;
    std::shared_ptr<HubSubscription> subscription;
    std::thread thread;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> networkThreadEnded{false};
    // The front's thread only: dialling while libmosquitto's thread is not running.
    bool networkRunning = false;
    bool dialled = false;
    std::int64_t nextDialUs = 0;
    int dialDelayS = 1;
    QString lastDialProblem;
    std::shared_ptr<std::function<void()>> networkThreadEndedCall;

    // The cards' lines as last reported, the reports held and the state of
    // the connection: the front's thread and the connect callback take
    // turns, so what the broker is given stays in order.
    mutable std::mutex stateMutex;
    std::vector<Card> cards;
    std::deque<Held> held;
    bool isConnected = false;
    std::uint64_t eventsLostSeen = 0;
    std::uint64_t dropsUnlogged = 0;
    bool dropping = false;
    std::int64_t lastDropLogUs = 0;

    // Messages on their way to the broker.
    mutable std::mutex trackMutex;
    std::condition_variable allTaken;
    std::unordered_map<int, std::int64_t> reportsInFlight; // message id: time of the report
    int reportsPublishing = 0;                             // between the call and its id noted
    std::vector<int> earlyAcks;                            // acknowledged meanwhile
    std::uint64_t unacknowledged = 0;
    LatencyHistogram latency;

    std::atomic<bool> connectedFlag{false};
    std::atomic<std::uint64_t> publishedCount{0};
    std::atomic<std::uint64_t> droppedCount{0};
    std::atomic<std::uint64_t> connectCount{0};
    std::mutex refusalMutex;
    QString lastRefusal; // told once until it changes or a connect succeeds
};
