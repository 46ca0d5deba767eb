/*
 * Bridges the card hub to an MQTT broker through libmosquitto. start checks topics and card names,
 * builds the client with its will, credentials and TLS, subscribes to the hub and starts run on a
 * thread of its own. run dials, waits for hub events in batches, applies them to per-card line
 * caches under stateMutex, and publishes changed lines and queued reports. The library's network
 * thread calls connected, disconnected, published and received. trackMutex guards the
 * acknowledgement counts that stop waits on before it disconnects. Commands go to the hub, and
 * their answers come back through a shared Responder that stop cuts off.
 */
#include "gateway/mqtt/mqttfront.h"

#include "gateway/hub/linename.h"
#include "gateway/mqtt/mqttdiscovery.h"
#include "gateway/mqtt/mqttpayloads.h"
#include "gateway/mqtt/mqtttopics.h"
#include "platform/core/boardstatus.h"
#include "shared/recording/cardreport.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr int KeepaliveSeconds = 30;
constexpr int WaitMs = 100;
// Filters per SUBSCRIBE packet. With 100 cards and discovery on, 201 filters go out as 64, 64, 64
// and 9.
constexpr int SubscribeChunk = 64;
constexpr std::int64_t DropLogEveryUs = 10'000'000;
// How long stop waits for the broker to acknowledge its final offline messages.
constexpr auto OfflineWait = std::chrono::seconds(3);

// libmosquitto ends its network thread, and with it every reconnect, on some
// errors of an open connection (a TLS connection the broker dropped is one).
// A thread-local object of that thread tells the front when it ends; it
// holds the front's flag weakly, as the thread may outlive the front.
struct NetworkThreadWatch
{
    // Held weakly because stop resets the shared call; a network thread that ends later then finds
    // it empty and calls nothing.
    std::weak_ptr<std::function<void()>> ended;
    // Set the first time a callback runs on a thread, so each network thread stores the call only
    // once.
    bool armed = false;
    ~NetworkThreadWatch()
    {
        if (const auto call = ended.lock())
            (*call)();
    }
};
// Each thread that runs a callback has its own watch, destroyed when that thread exits.
thread_local NetworkThreadWatch networkThreadWatch;

void initLibrary()
{
    // mosquitto_lib_init runs once per process, however many fronts start.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString text(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

// The lock pairs with stop clearing client, so no answer is published once stop has passed that
// point. Answers are never retained, and the publish result is not checked.
void MqttFront::Responder::send(const QByteArray &topic, const QByteArray &payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (client)
        mosquitto_publish(client, nullptr, topic.constData(), payload.size(), payload.constData(), qos, false);
}

MqttFront::MqttFront(CardHub &hub, MqttSettings settings, LogSink sink)
    : hub(hub)
    , settings(std::move(settings))
    , logSink(std::move(sink))
{
}

MqttFront::~MqttFront()
{
    // The client is destroyed only after stop has joined run and stopped the network loop, so no
    // callback can still reach it.
    stop();
    if (client)
        mosquitto_destroy(client);
}

bool MqttFront::start(QString &error)
{
    // A second start after a successful one returns true and does nothing more.
    if (started)
        return true;
    QString problem = MqttTopics::checkBase(settings.topic);
    if (!problem.isEmpty()) {
        error = QStringLiteral("topic %1: %2").arg(settings.topic, problem);
        return false;
    }
    if (settings.discovery && !(problem = MqttTopics::checkBase(settings.discoveryPrefix)).isEmpty()) {
        error = QStringLiteral("discovery prefix %1: %2").arg(settings.discoveryPrefix, problem);
        return false;
    }
    // Every card name must be a valid topic level. A repeated name maps to the later index.
    for (int k = 0; k < hub.cardCount(); ++k) {
        const QString &name = hub.info(k).name;
        if (!(problem = MqttTopics::checkCardName(name)).isEmpty()) {
            error = QStringLiteral("card %1: %2").arg(k).arg(problem);
            return false;
        }
        cardsByName.insert(name, k);
    }

    // Called by a network thread's watch as that thread ends. Waking the subscription lets run
    // restart dialling at once rather than after its wait.
    networkThreadEndedCall = std::make_shared<std::function<void()>>([this] {
        networkThreadEnded = true;
        if (!stopping)
            subscription->wake();
    });
    initLibrary();
    // Clean session on; this is the user data the static callbacks cast back.
    client = mosquitto_new(settings.effectiveClientId().toUtf8().constData(), true, this);
    if (!client) {
        error = QStringLiteral("cannot make an MQTT client");
        return false;
    }
    mosquitto_connect_callback_set(client, &MqttFront::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttFront::onDisconnect);
    mosquitto_publish_callback_set(client, &MqttFront::onPublish);
    mosquitto_message_callback_set(client, &MqttFront::onMessage);
    mosquitto_log_callback_set(client, &MqttFront::onLog);
    // Small messages that must not wait for the acknowledgement of the last.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    // Automatic reconnects wait 1 s, doubling up to 30 s.
    mosquitto_reconnect_delay_set(client, 1, 30, true);
    const QByteArray will = MqttTopics::gatewayAvailability(settings.topic);
    // Retained "offline" (7 bytes) on the gateway topic, which the broker sends if the connection
    // dies without stop.
    mosquitto_will_set(client, will.constData(), 7, "offline", settings.qos, true);
    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8();
        mosquitto_username_pw_set(client, user.constData(),
                                  settings.passwordFile.isEmpty() ? nullptr : settings.password.constData());
    }
    if (!settings.caFile.isEmpty()) {
        const QByteArray ca = settings.caFile.toLocal8Bit();
        const QByteArray cert = settings.certFile.toLocal8Bit();
        const QByteArray key = settings.keyFile.toLocal8Bit();
        // No CA directory and no key password callback are given.
        const int rc = mosquitto_tls_set(client, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = QStringLiteral("TLS files: %1").arg(text(mosquitto_strerror(rc)));
            return false;
        }
        // Certificate and host name both checked (libmosquitto's default, said plainly).
        mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(client, false);
    }

    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The caches are built before subscribing, so apply always has a Card for every event's
        // index.
        cards.resize(std::size_t(hub.cardCount()));
        for (int k = 0; k < hub.cardCount(); ++k) {
            Card &c = cards[std::size_t(k)];
            c.name = hub.info(k).name;
            c.availabilityTopic = MqttTopics::cardAvailability(settings.topic, c.name);
            c.reportTopic = MqttTopics::report(settings.topic, c.name);
            c.responseTopic = MqttTopics::response(settings.topic, c.name);
        }
        // Subscribed before the state is read: an event that comes in between
        // is applied again, to the same end.
        subscription = hub.subscribe(1 << 16);
        resync();
    }
    // Shared, so command callbacks that finish after stop keep the Responder alive and find its
    // client cleared.
    responder = std::make_shared<Responder>();
    responder->client = client;
    responder->qos = settings.qos;

    started = true;
    log(LogEvent("mqtt-start")
            .add("broker", settings.broker())
            .add("client_id", settings.effectiveClientId())
            .add("topic", settings.topic)
            .add("tls", !settings.caFile.isEmpty() ? QStringLiteral("yes") : QStringLiteral("no")));
    // The thread starts last, once everything run reads exists.
    thread = std::thread([this] { run(); });
    return true;
}

void MqttFront::stop()
{
    if (!started)
        return;
    // Clearing started first makes a second stop return at once.
    started = false;
    stopping = true;
    // Wakes run's wait so it sees stopping without waiting out its timeout.
    subscription->wake();
    // After the join only network-thread callbacks can still touch the shared state.
    thread.join();
    {
        // From here on answers of commands still running go nowhere.
        std::lock_guard<std::mutex> lock(responder->mutex);
        responder->client = nullptr;
    }
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        wasConnected = isConnected;
        // A clean disconnect does not send the will, so the retained online messages are replaced
        // here by hand.
        if (isConnected) {
            for (Card &c : cards)
                send(c.availabilityTopic, "offline", true);
            send(MqttTopics::gatewayAvailability(settings.topic), "offline", true);
        }
    }
    if (wasConnected) {
        std::unique_lock<std::mutex> lock(trackMutex);
        // Waits up to OfflineWait; published and disconnected both notify allTaken.
        allTaken.wait_for(lock, OfflineWait, [this] { return unacknowledged == 0; });
    }
    mosquitto_disconnect(client);
    // loop_stop without force waits for the network thread to end after the disconnect.
    if (networkRunning)
        mosquitto_loop_stop(client, false);
    networkRunning = false;
    // From here on, a network thread that ends finds no call to make.
    networkThreadEndedCall.reset();
    subscription.reset();
    log(LogEvent("mqtt-stop").add("published", double(publishedCount.load())).add("dropped", double(droppedCount.load())));
}

MqttMetrics MqttFront::metrics() const
{
    MqttMetrics m;
    m.connected = connectedFlag.load();
    m.published = publishedCount.load();
    m.dropped = droppedCount.load();
    const std::uint64_t connects = connectCount.load();
    // The first connect is not a reconnect: 4 connects count as 3 reconnects.
    m.reconnects = connects > 0 ? connects - 1 : 0;
    std::lock_guard<std::mutex> lock(stateMutex);
    std::lock_guard<std::mutex> track(trackMutex);
    // Reports held back for publishing plus reports published and not yet acknowledged.
    m.queued = held.size() + reportsInFlight.size();
    m.reportLatency = latency;
    return m;
}

void MqttFront::onConnect(mosquitto *, void *self, int rc)
{
    static_cast<MqttFront *>(self)->connected(rc);
}

void MqttFront::onDisconnect(mosquitto *, void *self, int rc)
{
    static_cast<MqttFront *>(self)->disconnected(rc);
}

void MqttFront::onPublish(mosquitto *, void *self, int mid)
{
    static_cast<MqttFront *>(self)->published(mid);
}

void MqttFront::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    // Topic and payload are copied because the message belongs to the library only for the length
    // of the call.
    const QByteArray topic(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    static_cast<MqttFront *>(self)->received(topic, payload, message->retain);
}

void MqttFront::onLog(mosquitto *, void *self, int level, const char *line)
{
    auto *front = static_cast<MqttFront *>(self);
    // Errors only (a certificate that fails, a broker that cannot be
    // resolved), each told once until something else happens.
    if (level != MOSQ_LOG_ERR)
        return;
    const QString message = text(line);
    {
        std::lock_guard<std::mutex> lock(front->refusalMutex);
        // lastRefusal is shared with connected, which clears it on success, so a repeated error is
        // told again after a good connection.
        if (message == front->lastRefusal)
            return;
        front->lastRefusal = message;
    }
    front->log(LogEvent("mqtt-error").add("broker", front->settings.broker()).add("text", message));
}

void MqttFront::watchNetworkThread()
{
    // A fresh network thread after a restart arms its own watch.
    if (networkThreadWatch.armed)
        return;
    networkThreadWatch.armed = true;
    networkThreadWatch.ended = networkThreadEndedCall;
}

void MqttFront::connected(int rc)
{
    watchNetworkThread();
    // A refused connect is logged once per distinct reason, however often the library retries.
    if (rc != 0) {
        const QString reason = text(mosquitto_connack_string(rc));
        {
            std::lock_guard<std::mutex> lock(refusalMutex);
            if (reason == lastRefusal)
                return;
            lastRefusal = reason;
        }
        log(LogEvent("mqtt-refused").add("broker", settings.broker()).add("code", rc).add("reason", reason));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(refusalMutex);
        lastRefusal.clear();
    }
    // libmosquitto formats a log line for every packet while a log callback
    // is set; its errors matter while dialling, and a lost connection is
    // told by the disconnect callback.
    mosquitto_log_callback_set(client, nullptr);
    // Held while subscribing and republishing, so run applies no events in the middle of a full
    // republish.
    std::lock_guard<std::mutex> lock(stateMutex);
    isConnected = true;
    connectedFlag = true;
    const std::uint64_t connects = ++connectCount;
    // Replaces the retained offline left by the will or by a previous stop.
    send(MqttTopics::gatewayAvailability(settings.topic), "online", true);
    std::vector<QByteArray> filters;
    for (const Card &c : cards) {
        filters.push_back(MqttTopics::setFilter(settings.topic, c.name));
        filters.push_back(MqttTopics::request(settings.topic, c.name));
    }
    if (settings.discovery)
        filters.push_back(MqttDiscovery::statusTopic(settings.discoveryPrefix));
    for (std::size_t from = 0; from < filters.size(); from += SubscribeChunk) {
        std::vector<char *> chunk;
        for (std::size_t i = from; i < std::min(filters.size(), from + SubscribeChunk); ++i)
            chunk.push_back(filters[i].data());
        mosquitto_subscribe_multiple(client, nullptr, int(chunk.size()), chunk.data(), settings.qos, 0, nullptr);
    }
    // Republishes everything first, then flush sends the held reports.
    republish();
    log(LogEvent("mqtt-connected")
            .add("broker", settings.broker())
            .add("reconnects", double(connects - 1))
            .add("held", double(held.size())));
    flush();
}

void MqttFront::disconnected(int rc)
{
    watchNetworkThread();
    mosquitto_log_callback_set(client, &MqttFront::onLog);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const bool was = isConnected;
        isConnected = false;
        connectedFlag = false;
        // Only at qos 0 are the reports in flight written off as dropped; at a higher qos they
        // stay counted.
        if (settings.qos == 0) {
            // Messages not yet written are gone with the connection.
            std::lock_guard<std::mutex> track(trackMutex);
            droppedCount += reportsInFlight.size();
            dropsUnlogged += reportsInFlight.size();
            reportsInFlight.clear();
            unacknowledged = 0;
        }
        // Not connected before, such as a failed dial being retried: there is nothing to tell and
        // nothing to notify.
        if (!was)
            return;
    }
    // Lets stop's wait re-check instead of running to its timeout.
    allTaken.notify_all();
    if (rc != 0)
        log(LogEvent("mqtt-disconnected").add("broker", settings.broker()).add("reason", text(mosquitto_strerror(rc))));
}

void MqttFront::published(int mid)
{
    const std::int64_t now = hostMonotonicUs();
    ++publishedCount;
    bool none;
    {
        std::lock_guard<std::mutex> lock(trackMutex);
        // For a report, latency is the acknowledgement time minus the report's own time.
        const auto it = reportsInFlight.find(mid);
        if (it != reportsInFlight.end()) {
            latency.add(now - it->second);
            reportsInFlight.erase(it);
        } else if (reportsPublishing > 0) {
            earlyAcks.push_back(mid);
        }
        // Kept at zero or above, because disconnected may zero the count while acknowledgements
        // are still arriving.
        if (unacknowledged > 0)
            --unacknowledged;
        none = unacknowledged == 0;
    }
    if (none)
        allTaken.notify_all();
}

void MqttFront::received(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    // A restart announcement resends configs; sendDiscovery skips cards that have not reported.
    if (settings.discovery && topic == MqttDiscovery::statusTopic(settings.discoveryPrefix)) {
        if (payload == "online") {
            std::lock_guard<std::mutex> lock(stateMutex);
            for (int k = 0; k < int(cards.size()); ++k)
                sendDiscovery(k);
        }
        return;
    }
    const MqttTopics::Incoming incoming = MqttTopics::parse(settings.topic, topic);
    // A name of no card gives -1 and the message is ignored.
    const int card = cardsByName.value(incoming.card, -1);
    if (incoming.kind == MqttTopics::Incoming::Kind::None || card < 0)
        return;
    // A retained command is an old one the broker hands to every new
    // subscriber: carrying it out at each connect would repeat it.
    if (retained) {
        log(LogEvent(card, "mqtt-ignored")
                .add("topic", QString::fromUtf8(topic))
                .add("reason", QStringLiteral("retained: an old command")));
        return;
    }
    if (incoming.kind == MqttTopics::Incoming::Kind::Set)
        handleSet(card, topic, incoming.line, payload);
    else
        handleRequest(card, payload);
}

void MqttFront::handleSet(int card, const QByteArray &topic, const QString &lineText, const QByteArray &payload)
{
    // A refused set is only logged: set topics have no response topic.
    const auto refuse = [&](const QString &reason) {
        log(LogEvent(card, "mqtt-set").add("topic", QString::fromUtf8(topic)).add("error", reason));
    };
    if (payload.size() > MqttPayloads::MaxIncoming)
        return refuse(QStringLiteral("payload longer than %1 bytes").arg(MqttPayloads::MaxIncoming));
    const std::optional<bool> on = MqttPayloads::parseLevel(payload);
    if (!on)
        return refuse(QStringLiteral("payload is not ON, OFF, 1, 0, true or false: %1")
                          .arg(QString::fromUtf8(payload.left(64)).simplified()));
    bool output = false;
    int line = -1;
    const int lines = hub.state(card).lines();
    // "out" is put in front so that only outputs parse. On an 8-line card, "3" is accepted, while
    // "9" is refused with "out0 to out7".
    if (!LineName::parse(QStringLiteral("out") + lineText, output, line) || line >= lines)
        return refuse(QStringLiteral("no output %1 (the card has out0 to out%2)").arg(lineText).arg(lines - 1));
    HubCommand command = HubCommand::write(line, *on);
    command.origin = QStringLiteral("mqtt");
    const LogSink sink = logSink;
    const QString topicText = QString::fromUtf8(topic);
    // The callback captures copies, not this, so it can run after the front has stopped.
    hub.submit(card, std::move(command), [sink, card, topicText](const CommandResult &result) {
        if (!result.ok() && sink)
            sink(LogEvent(card, "mqtt-set").add("topic", topicText).add("status", result.status).add("error", result.text));
    });
}

void MqttFront::handleRequest(int card, const QByteArray &payload)
{
    const MqttPayloads::Request request = MqttPayloads::parseRequest(payload);
    const QByteArray topic = cards[std::size_t(card)].responseTopic;
    const std::shared_ptr<Responder> out = responder;
    if (!request.ok()) {
        out->send(topic, MqttPayloads::response(request, CommandResult::of(request.error), request.detail));
        return;
    }
    // Card requests wait for the card; the others are answered at once from the hub's state.
    if (request.forCard()) {
        HubCommand command = request.card;
        command.origin = QStringLiteral("mqtt request");
        hub.submit(card, std::move(command), [out, topic, request](const CommandResult &result) {
            out->send(topic, MqttPayloads::response(request, result));
        });
        return;
    }
    const CardState state = hub.state(card);
    if (!state.linkUp) {
        out->send(topic, MqttPayloads::response(request, CommandResult::of(StatusLinkDown)));
    } else if (request.command == MqttPayloads::Request::Command::Info) {
        out->send(topic, MqttPayloads::response(request, CommandResult::of(StatusOk), QString(),
                                                MqttPayloads::infoResult(hub.info(card), state)));
    } else if (request.group >= state.groups) {
        out->send(topic, MqttPayloads::response(request, CommandResult::of(StatusBadBitno),
                                                QStringLiteral("the card has groups 0 to %1").arg(state.groups - 1)));
    } else {
        out->send(topic, MqttPayloads::response(request, CommandResult::of(StatusOk), QString(),
                                                MqttPayloads::readResult(state, request.group)));
    }
}

void MqttFront::dial()
{
    const std::int64_t now = hostMonotonicUs();
    // Dialling happens only while no network loop runs and the backoff time has passed.
    if (networkRunning || now < nextDialUs)
        return;
    const QByteArray host = settings.host.toUtf8();
    // The first dial gives host, port and keepalive; later dials reuse them.
    const int rc = dialled ? mosquitto_reconnect_async(client)
                           : mosquitto_connect_async(client, host.constData(), settings.port, KeepaliveSeconds);
    dialled = true;
    if (rc == MOSQ_ERR_SUCCESS) {
        // From here on libmosquitto reconnects by itself.
        mosquitto_loop_start(client);
        networkRunning = true;
        dialDelayS = 1;
        return;
    }
    const QString reason = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : text(mosquitto_strerror(rc));
    if (reason != lastDialProblem)
        log(LogEvent("mqtt-unreachable").add("broker", settings.broker()).add("reason", reason));
    lastDialProblem = reason;
    // Backoff after failures: 1, 2, 4, 8, 16, then 30 s each time; a successful dial resets it to
    // 1.
    nextDialUs = now + std::int64_t(dialDelayS) * 1000000;
    dialDelayS = std::min(2 * dialDelayS, 30);
}

void MqttFront::run()
{
    std::vector<HubEvent> batch;
    while (!stopping) {
        // The ended thread's loop is stopped (joined). The last dial problem is cleared so the
        // next failure is logged, and dialling resumes after the current delay.
        if (networkThreadEnded.exchange(false) && networkRunning) {
            log(LogEvent("mqtt-restart")
                    .add("broker", settings.broker())
                    .add("reason", QStringLiteral("the client library stopped dialling; dialling again")));
            mosquitto_loop_stop(client, false);
            networkRunning = false;
            lastDialProblem.clear();
            nextDialUs = hostMonotonicUs() + std::int64_t(dialDelayS) * 1000000;
        }
        dial();
        batch.clear();
        // At most 100 ms, so the restart flag and dial backoff are checked often even with no
        // events.
        subscription->wait(batch, WaitMs);
        if (stopping)
            break;
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const HubEvent &event : batch)
            apply(event);
        // The subscription's count is cumulative: if 10 losses were seen before and it now says
        // 14, 4 more are counted dropped.
        const std::uint64_t lost = subscription->dropped();
        if (lost != eventsLostSeen) {
            // Fell behind the hub: the lines are taken from its state afresh.
            droppedCount += lost - eventsLostSeen;
            dropsUnlogged += lost - eventsLostSeen;
            eventsLostSeen = lost;
            resync();
        }
        flush();
    }
}

void MqttFront::apply(const HubEvent &event)
{
    Card &c = cards[std::size_t(event.card)];
    if (event.kind == HubEvent::Kind::Link) {
        c.linkUp = event.linkUp;
        if (event.linkUp)
            c.groups = std::clamp(hub.state(event.card).groups, 1, int(CardState::MaxGroups));
        if (isConnected)
            send(c.availabilityTopic, event.linkUp ? "online" : "offline", true);
        return;
    }
    const std::size_t g = event.report.group;
    // A group beyond the cache is ignored.
    if (g >= CardState::MaxGroups)
        return;
    c.groups = std::max(c.groups, int(g) + 1);
    c.inputs[g] = event.report.inputs;
    c.outputs[g] = event.report.outputs;
    // A card's first report makes it known and dirty, and its discovery configs are sent.
    if (!c.known) {
        c.known = true;
        c.dirty = true;
        if (isConnected)
            sendDiscovery(event.card);
    }
    // Lines go out at once only when connected, nothing older is waiting for this card, and the
    // queue has room; otherwise the card stays dirty and flush sends the difference later.
    if (isConnected && !c.dirty && pendingReports() < QueueLimit)
        publishLines(c, false);
    else
        c.dirty = true;
    // Every report event is also queued as a report message, whatever happened to the lines.
    queueReport(event);
}

void MqttFront::resync()
{
    for (int k = 0; k < int(cards.size()); ++k) {
        Card &c = cards[std::size_t(k)];
        const CardState state = hub.state(k);
        c.linkUp = state.linkUp;
        c.groups = std::clamp(state.groups, 1, int(CardState::MaxGroups));
        // Only cards that have answered take lines from the hub. Marking them dirty makes flush
        // publish what differs from what was last sent.
        if (state.answered) {
            c.known = true;
            c.inputs = state.inputs;
            c.outputs = state.outputs;
            c.dirty = true;
        }
    }
}

void MqttFront::flush()
{
    if (!isConnected)
        return;
    // Held reports go first and in order; the first refused publish stops flush so none jumps the
    // queue.
    while (!held.empty()) {
        Held &h = held.front();
        if (!sendReport(cards[std::size_t(h.card)].reportTopic, h.payload, h.timeUs))
            return;
        held.pop_front();
    }
    // Lines wait while the queue is half full or more, so reports keep their room.
    if (pendingReports() >= QueueLimit / 2)
        return;
    for (int k = 0; k < int(cards.size()); ++k) {
        Card &c = cards[std::size_t(k)];
        // A card never published before sends every line; later only the changed ones go.
        if (c.dirty && c.known)
            publishLines(c, !c.sent);
    }
    logDrops(true);
}

void MqttFront::republish()
{
    for (int k = 0; k < int(cards.size()); ++k) {
        Card &c = cards[std::size_t(k)];
        send(c.availabilityTopic, c.linkUp ? "online" : "offline", true);
        if (!c.known)
            continue;
        sendDiscovery(k);
        // All lines of each known card are published again, retained.
        publishLines(c, true);
    }
}

void MqttFront::sendDiscovery(int card)
{
    if (!settings.discovery || !isConnected || !cards[std::size_t(card)].known)
        return;
    const QVector<MqttDiscovery::Config> configs = MqttDiscovery::cardConfigs(
        settings.discoveryPrefix, settings.topic, hub.info(card), hub.state(card), settings.qos);
    for (const MqttDiscovery::Config &config : configs)
        send(config.topic, config.payload, true);
}

void MqttFront::publishLines(Card &c, bool all)
{
    bool complete = true;
    for (int g = 0; g < c.groups; ++g) {
        const std::size_t i = std::size_t(g);
        for (const bool output : {false, true}) {
            const std::uint32_t now = output ? c.outputs[i] : c.inputs[i];
            const std::uint32_t before = output ? c.sentOutputs[i] : c.sentInputs[i];
            // diff &= diff - 1 clears the lowest set bit. Example: before 0101 and now 0110 give
            // diff 0011, so bits 0 then 1 are sent. With all, every one of the 32 bits is sent.
            for (std::uint32_t diff = all ? ~0u : before ^ now; diff != 0; diff &= diff - 1) {
                const int bit = __builtin_ctz(diff);
                const int line = g * CardState::LinesPerGroup + bit;
                complete &= send(lineTopic(c, output, line), MqttPayloads::level((now >> bit) & 1u), true);
            }
        }
    }
    // The sent copies are updated even when a publish failed; dirty then stays set.
    c.sentInputs = c.inputs;
    c.sentOutputs = c.outputs;
    c.sent = true;
    // A line the client refused (the connection just went) is sent with
    // everything else on the next connect.
    c.dirty = !complete;
}

void MqttFront::queueReport(const HubEvent &event)
{
    // With the queue full the report is dropped and counted, and the log is rate-limited.
    if (pendingReports() >= QueueLimit) {
        ++droppedCount;
        ++dropsUnlogged;
        logDrops(false);
        return;
    }
    const QByteArray payload = MqttPayloads::report(event);
    Card &c = cards[std::size_t(event.card)];
    // A report is sent at once only when nothing is held, so reports keep their order; otherwise,
    // or if sending fails, it is held.
    if (isConnected && held.empty() && sendReport(c.reportTopic, payload, event.report.timeUs))
        return;
    held.push_back({event.card, payload, event.report.timeUs});
}

bool MqttFront::sendReport(const QByteArray &topic, const QByteArray &payload, std::int64_t timeUs)
{
    // Published outside the lock: the network thread takes it for every
    // acknowledgement. The id is known only once the call returns, and the
    // acknowledgement may come first: it is kept until then.
    {
        std::lock_guard<std::mutex> lock(trackMutex);
        // Counted before publishing, so an acknowledgement that arrives during the call finds its
        // count.
        ++unacknowledged;
        ++reportsPublishing;
    }
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.constData(), payload.size(), payload.constData(), settings.qos,
                                     false);
    std::lock_guard<std::mutex> lock(trackMutex);
    --reportsPublishing;
    if (rc == MOSQ_ERR_SUCCESS) {
        // The acknowledgement came first, so the latency is taken now and the id is not recorded.
        const auto early = std::find(earlyAcks.begin(), earlyAcks.end(), mid);
        if (early == earlyAcks.end()) {
            reportsInFlight[mid] = timeUs;
        } else {
            latency.add(hostMonotonicUs() - timeUs);
            earlyAcks.erase(early);
        }
    } else {
        --unacknowledged;
    }
    // With no report being published, no early acknowledgement can still be matched.
    if (reportsPublishing == 0)
        earlyAcks.clear();
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttFront::send(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    {
        std::lock_guard<std::mutex> lock(trackMutex);
        // Counted like a report but not tracked by id, so stop waits for it too.
        ++unacknowledged;
    }
    const int rc = mosquitto_publish(client, nullptr, topic.constData(), payload.size(), payload.constData(),
                                     settings.qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(trackMutex);
        --unacknowledged;
    }
    return rc == MOSQ_ERR_SUCCESS;
}

const QByteArray &MqttFront::lineTopic(Card &c, bool output, int line)
{
    // Topics are built once per line and cached; the vector grows to line + 1.
    std::vector<QByteArray> &topics = output ? c.outTopics : c.inTopics;
    if (topics.size() <= std::size_t(line))
        topics.resize(std::size_t(line) + 1);
    QByteArray &topic = topics[std::size_t(line)];
    if (topic.isEmpty())
        topic = MqttTopics::line(settings.topic, c.name, output, line);
    return topic;
}

std::size_t MqttFront::pendingReports() const
{
    std::lock_guard<std::mutex> lock(trackMutex);
    return held.size() + reportsInFlight.size();
}

void MqttFront::logDrops(bool roomAgain)
{
    // Returns when there are no unlogged drops and no dropping spell to close.
    if (dropsUnlogged == 0 && !(roomAgain && dropping))
        return;
    const std::int64_t now = hostMonotonicUs();
    // The first drop is told at once, then the count every few seconds, and
    // the rest once the queue has room again.
    if (dropping && !roomAgain && now - lastDropLogUs < DropLogEveryUs)
        return;
    if (dropsUnlogged != 0)
        log(LogEvent("mqtt-dropped")
                .add("reports", double(dropsUnlogged))
                .add("total", double(droppedCount.load()))
                .add("reason", isConnected ? QStringLiteral("the broker takes them too slowly")
                                           : QStringLiteral("the broker is away")));
    dropsUnlogged = 0;
    lastDropLogUs = now;
    // dropping stays set while drops come with no room; a call with room ends the spell.
    dropping = !roomAgain;
}

void MqttFront::log(const LogEvent &event) const
{
    if (logSink)
        logSink(event);
}
