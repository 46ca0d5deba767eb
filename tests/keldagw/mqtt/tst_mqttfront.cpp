// The MQTT front over a hub of scripted cards, against Debian's mosquitto
// broker with mosquitto_sub and mosquitto_pub as the other clients.
#include "gateway/hub/cardhub.h"
#include "gateway/mqtt/mqttfront.h"
#include "gateway/mqtt/mqttpayloads.h"
#include "platform/core/boardstatus.h"
#include "tests/gateway/fakehub.h"
#include "tests/keldagw/mqtt/mqttbroker.h"
#include "tests/keldagw/mqtt/mqttwatcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>
#include <mutex>

namespace {

// The bound on every wait below that names no timeout of its own. It comes from the fake hub, so
// the hub's helpers and these tests give up together.
constexpr int HangMs = FakeHub::HangMs;
// A broker that refused the gateway is dialled again after up to 30 s.
constexpr int BackoffMs = 90000;

// Scripted cards behind a hub, and the MQTT front on it logging beside it.
struct Gateway
{
    // rig is declared before front, so it is built first. Its hub and log sink therefore exist
    // when the front is made from them. The front is only made here; nothing connects until
    // start().
    Gateway(int cardCount, int groups, const MqttSettings &settings)
        : rig(cardCount, FakeHub::quickOptions(), groups)
        , front(std::make_unique<MqttFront>(*rig.hub, settings, rig.sink()))
    {
    }
    // The front first: it reads the hub until it stops.
    ~Gateway() { front.reset(); }

    // The cards and hub must be up before the front starts, so the front's first publications
    // already see connected cards. A failure of either step returns false, and the front's error
    // text goes to the test log.
    bool start()
    {
        if (!rig.startAndWaitUp())
            return false;
        QString error;
        if (!front->start(error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

    // Polls the front's metrics until they show a broker connection. Tests that expect the front
    // to wait out a reconnect delay pass BackoffMs instead of the default.
    bool connected(int timeoutMs = HangMs)
    {
        return QTest::qWaitFor([this] { return front->metrics().connected; }, timeoutMs);
    }

    // Matches on a substring of any log line, so callers pass a fragment such as mqtt-refused or a
    // status field.
    bool waitForLog(const QString &containing, int timeoutMs = HangMs)
    {
        return QTest::qWaitFor([&] { return !rig.logLines(containing).isEmpty(); }, timeoutMs);
    }

    FakeHub rig;
    // Held by pointer so the destructor can end the front before the rig's hub and sink go away.
    std::unique_ptr<MqttFront> front;
};

// Input that is not valid JSON, or not an object, gives an empty object. Later lookups on it then
// yield undefined values and fail the comparisons instead of crashing.
QJsonObject json(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// The responses with this id that have arrived.
int responsesWithId(const MqttWatcher &watcher, const QString &topic, const QJsonValue &id)
{
    int n = 0;
    for (const MqttWatcher::Message &m : watcher.on(topic)) {
        const QJsonObject response = json(m.payload);
        // Bad requests are answered with an id of null, which the rows pass as QJsonValue(). The
        // key must be present, so a response with no id at all never counts, even against a null
        // id.
        if (response.contains(QStringLiteral("id")) && response.value(QStringLiteral("id")) == id)
            ++n;
    }
    return n;
}

// The first matching response in arrival order. With no match the result is an empty object, so
// toInt(-1) on its code gives -1 and the check fails.
QJsonObject responseWithId(const MqttWatcher &watcher, const QString &topic, const QJsonValue &id)
{
    for (const MqttWatcher::Message &m : watcher.on(topic)) {
        const QJsonObject response = json(m.payload);
        if (response.contains(QStringLiteral("id")) && response.value(QStringLiteral("id")) == id)
            return response;
    }
    return QJsonObject();
}

} // namespace

// init gives every test function and data row a new broker, and cleanup destroys it. Retained
// topics and broker configuration therefore never carry from one test to the next. The
// certificates are made once for the whole run, and the TLS tests look them up by file name.
class TestMqttFront : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedStateSeenByNewSubscriber_data();
    void retainedStateSeenByNewSubscriber();
    void reportsAndChangesAsTheyCome();
    void setSwitchesOutput_data();
    void setSwitchesOutput();
    void stateFollowsTheCardNotTheSet();
    void requestsAnsweredOnce_data();
    void requestsAnsweredOnce();
    void cardAwayRefusesAtOnceNeverLater();
    void brokerLaterThanTheGateway();
    void brokerRestartRepublishesEverything();
    void stalledBrokerQueueIsBounded();
    void tls_data();
    void tls();
    void tlsBrokerKilledAndBack();
    void password_data();
    void password();
    void discovery();
    void cleanStopSaysOffline();

private:
    MqttSettings settings() const;
    QStringList connection() const;

    // Replaced in init and reset in cleanup. Tests that stop, reconfigure and start it again still
    // use the same object.
    std::unique_ptr<MqttBroker> broker;
    // Filled once by makeCertificates. The TLS tests read files such as ca.crt, server.key or
    // client.crt from it.
    QTemporaryDir certificates;
};

// Runs once before every test, so the certificate files exist before any TLS row builds a broker
// configuration from them.
void TestMqttFront::initTestCase()
{
    QVERIFY(certificates.isValid());
    QVERIFY(makeCertificates(certificates.path()));
}

void TestMqttFront::init()
{
    // A new broker for each test and row. Its port is read back through port() by settings() and
    // connection().
    broker = std::make_unique<MqttBroker>();
    // A subscriber that falls behind a burst keeps every message.
    broker->setConfig({QStringLiteral("max_queued_messages 0")});
    QVERIFY2(broker->start(), broker->output().constData());
}

void TestMqttFront::cleanup()
{
    // Ends this test's broker before the next test's init makes another.
    broker.reset();
}

MqttSettings TestMqttFront::settings() const
{
    // The plain loopback connection with a fixed client id. Tests change a copy, for example qos,
    // TLS files or a user, before building a Gateway.
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = broker->port();
    s.clientId = QStringLiteral("tst-mqttfront");
    return s;
}

QStringList TestMqttFront::connection() const
{
    // The same broker as host and port options for the command-line clients behind MqttWatcher and
    // mqttPublish. Tests append TLS or user options to this list.
    return {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(broker->port())};
}

void TestMqttFront::retainedStateSeenByNewSubscriber_data()
{
    QTest::addColumn<int>("cardCount");
    QTest::addColumn<int>("groups");
    QTest::addColumn<int>("qos");
    QTest::newRow("one card, QoS 1") << 1 << 1 << 1;
    QTest::newRow("one card of two groups, QoS 0") << 1 << 2 << 0;
    QTest::newRow("three cards, QoS 1") << 3 << 1 << 1;
}

void TestMqttFront::retainedStateSeenByNewSubscriber()
{
    QFETCH(int, cardCount);
    QFETCH(int, groups);
    QFETCH(int, qos);
    MqttSettings s = settings();
    s.qos = qos;
    Gateway gw(cardCount, groups, s);
    // The rig is started without the front, unlike Gateway::start(). The cards report first, so
    // the front must publish the state it finds in the hub, not the reports it sees.
    QVERIFY(gw.rig.startAndWaitUp());
    // Each card's own lines: in k and out 31-k on, and in 32 of group 1.
    for (int k = 0; k < cardCount; ++k) {
        // Card k sets input k and output 31-k in group 0. With three cards, card 2 has in2 and
        // out29 on.
        QVERIFY(gw.rig.cards[std::size_t(k)]->report(0, 1u << k, 1u << (31 - k)));
        if (groups > 1)
            QVERIFY(gw.rig.cards[std::size_t(k)]->report(1, 1u, 0));
    }
    // Waits on the last card's input only, for example card 2's in2 with three cards, before the
    // front starts.
    QVERIFY(QTest::qWaitFor([&] { return gw.rig.hub->state(cardCount - 1).input(cardCount - 1); }, HangMs));
    QString error;
    QVERIFY2(gw.front->start(error), qPrintable(error));

    // Every state topic the front must retain under the prefix kelda for this many cards and
    // groups.
    const QStringList expected = gatewayStateTopics(QStringLiteral("kelda"), cardCount, groups);
    // Once one subscriber has seen them all the broker holds them all.
    MqttWatcher first(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(first.start());
    QVERIFY(first.waitForEach(expected));

    MqttWatcher later(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(later.start());
    // The second subscriber gets nothing live, only the broker's retained copies. It waits until
    // at least as many messages have come as there are expected topics.
    QVERIFY(later.waitFor([&] { return later.messages().size() >= expected.size(); }));
    for (const QString &topic : expected) {
        const QVector<MqttWatcher::Message> got = later.on(topic);
        // Exactly one message per topic: the retained copy, with no live republication arriving
        // beside it.
        QVERIFY2(got.size() == 1, qPrintable(topic));
        QVERIFY2(got[0].retained, qPrintable(topic));
    }
    QCOMPARE(*later.last(QStringLiteral("kelda/availability")), QByteArray("online"));
    for (int k = 0; k < cardCount; ++k) {
        QCOMPARE(*later.last(QStringLiteral("kelda/card%1/availability").arg(k)), QByteArray("online"));
        for (int line = 0; line < 32 * groups; ++line) {
            const bool in = line == k || line == 32;
            const bool out = line == 31 - k;
            QCOMPARE(*later.last(QStringLiteral("kelda/card%1/in/%2").arg(k).arg(line)), MqttPayloads::level(in));
            QCOMPARE(*later.last(QStringLiteral("kelda/card%1/out/%2").arg(k).arg(line)), MqttPayloads::level(out));
        }
    }
    // Reports are events, never retained.
    for (const MqttWatcher::Message &m : later.messages())
        QVERIFY2(!m.topic.endsWith(QLatin1String("/report")), qPrintable(m.topic));
}

void TestMqttFront::reportsAndChangesAsTheyCome()
{
    // Two groups, so the reports below are for group 1: its bit 3 is in35 and its bit 1 is out33.
    Gateway gw(1, 2, settings());
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    // Waits for the startup state first, so that reportsBefore counts any startup reports and the
    // slice below holds only the four new ones.
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/35"), "OFF"));
    const int reportsBefore = watcher.count(QStringLiteral("kelda/card0/report"));

    FakeCard &card = *gw.rig.cards[0];
    QVERIFY(card.report(1, 1u << 3, 0));       // in35 on
    QVERIFY(card.report(1, 1u << 3, 1u << 1)); // out33 on
    QVERIFY(card.report(1, 0, 1u << 1));       // in35 off again
    QVERIFY(card.report(1, 0, 1u << 1));       // no change: still a report
    // The last report changed nothing, yet the report topic must still grow by four.
    QVERIFY(watcher.waitFor([&] { return watcher.count(QStringLiteral("kelda/card0/report")) >= reportsBefore + 4; }));
    const QVector<MqttWatcher::Message> reports = watcher.on(QStringLiteral("kelda/card0/report")).mid(reportsBefore);
    QCOMPARE(reports.size(), 4);
    // The lines each report changed, by name. The fourth report changed none, so its array is
    // empty.
    const QList<QJsonArray> changed = {QJsonArray{QStringLiteral("in35")}, QJsonArray{QStringLiteral("out33")},
                                       QJsonArray{QStringLiteral("in35")}, QJsonArray{}};
    std::int64_t time = 0;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject r = json(reports[i].payload);
        QCOMPARE(r.value(QStringLiteral("group")).toInt(), 1);
        QCOMPARE(r.value(QStringLiteral("changed")).toArray(), changed[i]);
        QVERIFY(!reports[i].retained);
        // The host's clock at arrival, in order.
        QVERIFY(std::int64_t(r.value(QStringLiteral("time_us")).toDouble()) >= time);
        time = std::int64_t(r.value(QStringLiteral("time_us")).toDouble());
    }
    // outputs carries the group's output bits as a number: bit 1 set gives 2.
    QCOMPARE(json(reports[1].payload).value(QStringLiteral("outputs")).toInt(), 2);
    // Every change of the line, in order: on, then off.
    QVector<QByteArray> levels;
    for (const MqttWatcher::Message &m : watcher.on(QStringLiteral("kelda/card0/in/35")))
        levels << m.payload;
    // Three messages on in35: the startup OFF, then ON, then OFF. The fourth report added none
    // because nothing changed.
    QCOMPARE(levels, (QVector<QByteArray>{"OFF", "ON", "OFF"}));
    QCOMPARE(*watcher.last(QStringLiteral("kelda/card0/out/33")), QByteArray("ON"));
    // Startup OFF and one ON. Later reports that kept out33 on published nothing more for it.
    QCOMPARE(watcher.count(QStringLiteral("kelda/card0/out/33")), 2);

    // Every report reached the broker and was timed.
    QVERIFY(QTest::qWaitFor([&] { return gw.front->metrics().queued == 0; }, HangMs));
    const MqttMetrics m = gw.front->metrics();
    // Every report, startup ones included, was timed. Each timed report was also counted as
    // published, and none were dropped.
    QVERIFY(m.reportLatency.count >= std::uint64_t(reportsBefore + 4));
    QVERIFY(m.published >= m.reportLatency.count);
    QCOMPARE(m.dropped, std::uint64_t(0));
}

void TestMqttFront::setSwitchesOutput_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<QString>("call"); // the card's call, or empty when refused
    QTest::addColumn<QString>("log");  // refused: a part of the log line

    // Accepted spellings decide the written bit: ON and true write 1, 0 and Off write 0, so more
    // than one letter case is accepted.
    QTest::newRow("ON") << "5" << QByteArray("ON") << false << "writeBit 5 1"
                        << "";
    QTest::newRow("true") << "63" << QByteArray("true") << false << "writeBit 63 1"
                          << "";
    QTest::newRow("0") << "0" << QByteArray("0") << false << "writeBit 0 0"
                       << "";
    QTest::newRow("Off") << "40" << QByteArray("Off") << false << "writeBit 40 0"
                         << "";
    // Any other word is refused without touching the card.
    QTest::newRow("not a level") << "5" << QByteArray("maybe") << false << ""
                                 << "not ON, OFF";
    // One byte over the 4096-byte limit.
    QTest::newRow("over 4 KiB") << "5" << QByteArray(4097, 'O') << false << ""
                                << "longer than 4096";
    // The last output of two groups is 63, so 64 is refused.
    QTest::newRow("missing line") << "64" << QByteArray("ON") << false << ""
                                  << "no output 64";
    // Numerically 5, but the line must be written without a leading zero.
    QTest::newRow("leading zero") << "05" << QByteArray("ON") << false << ""
                                  << "no output 05";
    QTest::newRow("not a number") << "x" << QByteArray("ON") << false << ""
                                  << "no output x";
    // Even a valid set is refused when it arrives retained.
    QTest::newRow("retained") << "5" << QByteArray("ON") << true << ""
                              << "retained";
}

void TestMqttFront::setSwitchesOutput()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, payload);
    QFETCH(bool, retain);
    QFETCH(QString, call);
    QFETCH(QString, log);
    const QString topic = QStringLiteral("kelda/card0/out/%1/set").arg(line);
    // A retained set waits on the broker for the gateway's subscription.
    if (retain)
        QVERIFY(mqttPublish(connection(), topic, payload, true));
    // Two groups: out63 is the last output.
    Gateway gw(1, 2, settings());
    QVERIFY(gw.start());
    QVERIFY(gw.connected());
    // The single-level + matches out/5 but not out/5/set, so the watcher sees state topics and
    // never the sets themselves.
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/card0/out/+")});
    QVERIFY(watcher.start());
    // Sent only after connected(), so the front's subscription is already in place.
    if (!retain)
        QVERIFY(mqttPublish(connection(), topic, payload));
    if (!call.isEmpty()) {
        // The card must see exactly this one call: a single write, never repeated.
        QVERIFY(QTest::qWaitFor([&] { return gw.rig.cards[0]->calls() == QStringList{call}; }, HangMs));
        // The state topic follows the card's report.
        QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/out/%1").arg(line), call.endsWith('1') ? "ON" : "OFF"));
        return;
    }
    QVERIFY(gw.waitForLog(log));
    // The refusal's log line names the topic it refused.
    QVERIFY2(gw.rig.logLines(log).first().contains(topic), qPrintable(gw.rig.logLines(log).first()));
    // A good set after it is the only one the card ever sees.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card0/out/7/set"), "ON"));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/out/7"), "ON"));
    // Only writeBit 7 1. The refused set never reached the card, even later, and in the retained
    // row it was not acted on.
    QCOMPARE(gw.rig.cards[0]->calls(), QStringList{QStringLiteral("writeBit 7 1")});
}

void TestMqttFront::stateFollowsTheCardNotTheSet()
{
    Gateway gw(1, 1, settings());
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/card0/out/5"), QStringLiteral("kelda/card0/response")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/out/5"), "OFF"));

    FakeCard &card = *gw.rig.cards[0];
    // Holds the card's commands unanswered until release.
    card.hold();
    // Also when a check fails: the hub cannot stop while the card holds a command.
    const auto letGo = qScopeGuard([&card] { card.release(); });
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card0/out/5/set"), "ON"));
    // The write reached the card but is held there.
    QVERIFY(QTest::qWaitFor([&] { return card.calls().size() == 1; }, HangMs));
    // The gateway answers this after it took the set; what it might have
    // said of out/5 on the set's account would be there before.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card0/request"), R"({"id":"after","command":"read"})"));
    // Exactly one answer to this request, so the check below runs after the front has handled the
    // set.
    QVERIFY(watcher.waitFor([&] { return responsesWithId(watcher, "kelda/card0/response", "after") == 1; }));
    // Only the startup OFF: nothing was published for out/5 while the write was held.
    QCOMPARE(watcher.count(QStringLiteral("kelda/card0/out/5")), 1);
    // The hub still holds the line off, because the card has not reported the change.
    QVERIFY(!gw.rig.hub->state(0).output(5));

    card.release();
    // Only after the card answers does the state topic follow it to ON.
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/out/5"), "ON"));
}

void TestMqttFront::requestsAnsweredOnce_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("calls"); // of the card

    // One row per request: the expected echoed id, the code and the card's calls.
    const auto row = [](const char *name, const char *request, const QJsonValue &id, int code, QStringList calls) {
        QTest::newRow(name) << QByteArray(request) << id << code << calls;
    };
    // on takes true here and a level string in the next row.
    row("write", R"({"id":1,"command":"write","line":5,"on":true})", 1, 0, {"writeBit 5 1"});
    row("write off", R"({"id":"w0","command":"write","line":31,"on":"OFF"})", "w0", 0, {"writeBit 31 0"});
    row("pulse", R"({"id":2,"command":"pulse","port":2,"count":3,"on_ms":10,"off_ms":20,"positive":true})", 2, 0,
        {"pulse 2 1 3 10 20 0"});
    row("pulse-stop", R"({"id":3,"command":"pulse-stop","port":6})", 3, 0, {"pulseStop 6"});
    row("delay-off", R"({"id":4,"command":"delay-off","unit_s":0.5,"count":3})", 4, 0, {"delayOff 19 3"});
    row("read", R"({"id":5,"command":"read"})", 5, 0, {});
    // An id that is an object is echoed back whole.
    row("info", R"({"id":{"seq":6},"command":"info"})", QJsonObject{{"seq", 6}}, 0, {});
    row("unknown command", R"({"id":7,"command":"blink","line":5})", 7, StatusNotSupported, {});
    // Unreadable JSON has no id to echo, so the response carries null.
    row("bad JSON", R"({"id":8,"command":"write","line":5,"on":tru})", QJsonValue(), MqttPayloads::BadRequest, {});
    row("line outside the card", R"({"id":9,"command":"write","line":32,"on":true})", 9, StatusBadBitno, {});
    // Port 8 is refused, while ports 2 and 6 above are accepted.
    row("generator 8", R"({"id":10,"command":"pulse","port":8,"count":1,"on_ms":1,"off_ms":1})", 10,
        StatusBadPulserPort, {});
    // A one-group card has only group 0.
    row("group outside the card", R"({"id":11,"command":"read","group":1})", 11, StatusBadBitno, {});
    // Valid JSON, padded beyond 4096 bytes, so it is refused as a bad request before its id is
    // read.
    QByteArray huge = R"({"id":12,"command":"write","line":5,"on":true,"pad":")" + QByteArray(4096, 'x') + "\"}";
    QTest::newRow("over 4 KiB") << huge << QJsonValue() << MqttPayloads::BadRequest << QStringList();
}

void TestMqttFront::requestsAnsweredOnce()
{
    QFETCH(QByteArray, request);
    QFETCH(QJsonValue, id);
    QFETCH(int, code);
    QFETCH(QStringList, calls);
    Gateway gw(1, 1, settings());
    QVERIFY(gw.start());
    QVERIFY(gw.connected());
    const QString responses = QStringLiteral("kelda/card0/response");
    MqttWatcher watcher(connection(), {responses});
    QVERIFY(watcher.start());

    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card0/request"), request));
    // At least one response, so a duplicate answer would still be caught below.
    QVERIFY(watcher.waitFor([&] { return responsesWithId(watcher, responses, id) >= 1; }));
    const QJsonObject response = responseWithId(watcher, responses, id);
    // toInt(-1) makes an absent code fail the test rather than read as 0.
    QCOMPARE(response.value(QStringLiteral("code")).toInt(-1), code);
    QCOMPARE(response.value(QStringLiteral("status")).toString(), code == 0 ? QStringLiteral("ok") : QStringLiteral("error"));
    // The text begins with the code for every outcome, 0 included.
    QVERIFY(response.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Error Code(%1)").arg(code)));
    const QString command = response.value(QStringLiteral("command")).toString();
    if (code == 0 && command == QLatin1String("read"))
        QCOMPARE(response.value(QStringLiteral("groups")).toArray().size(), 1);
    if (command == QLatin1String("info"))
        QCOMPARE(response.value(QStringLiteral("name")).toString(), QStringLiteral("card0"));

    // A second request is answered after the first: no second answer to the
    // first came before it.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card0/request"), R"({"id":"next","command":"info"})"));
    // The answer to next arriving shows the front has finished with the first request.
    QVERIFY(watcher.waitFor([&] { return responsesWithId(watcher, responses, "next") == 1; }));
    // The first request was answered exactly once.
    QCOMPARE(responsesWithId(watcher, responses, id), 1);
    // read, info and every refused request add no calls. Each write or pulse adds its one call.
    QCOMPARE(gw.rig.cards[0]->calls(), calls);
}

void TestMqttFront::cardAwayRefusesAtOnceNeverLater()
{
    // Two cards, so card1 going away can be checked against card0 staying online.
    Gateway gw(2, 1, settings());
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "online"));

    FakeCard &card = *gw.rig.cards[1];
    card.setConnected(false);
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "offline"));
    // card0 is unaffected by card1's link going down.
    QCOMPARE(*watcher.last(QStringLiteral("kelda/card0/availability")), QByteArray("online"));

    // A set has no response topic, so its refusal is checked in the log below.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card1/out/3/set"), "ON"));
    for (const QByteArray &request : {QByteArray(R"({"id":"w","command":"write","line":4,"on":true})"),
                                      QByteArray(R"({"id":"p","command":"pulse","port":1,"count":5,"on_ms":1,"off_ms":1})"),
                                      QByteArray(R"({"id":"r","command":"read"})")})
        QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card1/request"), request));
    // All three requests were answered, each at once, while the card was away.
    QVERIFY(watcher.waitFor([&] { return watcher.count(QStringLiteral("kelda/card1/response")) == 3; }));
    for (const char *id : {"w", "p", "r"})
        QCOMPARE(responseWithId(watcher, "kelda/card1/response", id).value(QStringLiteral("code")).toInt(),
                 int(StatusLinkDown));
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-set topic=kelda/card1/out/3/set status=21")));

    // Back: it was told nothing of what was asked while it was away.
    card.setConnected(true);
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "online"));
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card1/out/9/set"), "ON"));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/out/9"), "ON"));
    // Only the write sent after the card came back. Nothing asked while it was away was replayed.
    QCOMPARE(card.calls(), QStringList{QStringLiteral("writeBit 9 1")});
}

void TestMqttFront::brokerLaterThanTheGateway()
{
    // Stopped before the Gateway exists, so the front's first dial fails.
    broker->stop();
    Gateway gw(1, 1, settings());
    QVERIFY(gw.start());
    // The failed first dial is logged before the broker returns.
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-unreachable")));
    // This report happens while no broker is there.
    QVERIFY(gw.rig.cards[0]->report(0, 1u << 2, 0));
    QVERIFY(broker->start());
    // BackoffMs, because the front only dials again after its retry delay.
    QVERIFY(gw.connected(BackoffMs));
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    // in2 turns ON once the connection is made. The front publishes the hub's state, including the
    // report made while unconnected.
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/2"), "ON"));
    // A first connection after failed dials is not counted as a reconnect.
    QCOMPARE(gw.front->metrics().reconnects, std::uint64_t(0));
}

void TestMqttFront::brokerRestartRepublishesEverything()
{
    // The gateway's user is refused by the restarted broker until the test
    // lets it in, so that a subscriber is there before it comes back.
    QVERIFY(broker->writePasswords(QStringLiteral("passwords"), {{"gw", "gw-secret"}, {"watcher", "w"}}));
    broker->setConfig({QStringLiteral("max_queued_messages 0"), QStringLiteral("allow_anonymous false"),
                       QStringLiteral("password_file %1").arg(broker->file(QStringLiteral("passwords")))});
    // Restarted so the broker reads the new configuration.
    broker->stop();
    QVERIFY(broker->start());
    MqttSettings s = settings();
    s.user = QStringLiteral("gw");
    s.passwordFile = QStringLiteral("x");
    s.password = "gw-secret";
    Gateway gw(1, 1, s);
    QVERIFY(gw.start());
    QVERIFY(gw.connected());
    const QStringList as = connection() + QStringList{"-u", "watcher", "-P", "w"};
    {
        MqttWatcher before(as, {QStringLiteral("kelda/#")});
        QVERIFY(before.start());
        QVERIFY(before.waitForLast(QStringLiteral("kelda/card0/in/3"), "OFF"));
    }

    // The front loses its connection and logs it.
    broker->stop();
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-disconnected")));
    QVERIFY(!gw.front->metrics().connected);
    // While the broker is away: in3 comes on, then twenty reports more.
    FakeCard &card = *gw.rig.cards[0];
    // One report that turns in3 on, then twenty more reports of the same state.
    QVERIFY(card.report(0, 1u << 3, 0));
    for (int i = 0; i < 20; ++i)
        QVERIFY(card.report(0, 1u << 3, 0));
    // All 21 reports are held by the front while it has no broker.
    QVERIFY(QTest::qWaitFor([&] { return gw.front->metrics().queued == 21; }, HangMs));

    // Without gw in the file, the restarted broker refuses the gateway.
    QVERIFY(broker->writePasswords(QStringLiteral("passwords"), {{"watcher", "w"}}));
    QVERIFY(broker->start());
    // This subscriber connects before the gateway can come back, so it sees the republication
    // live.
    MqttWatcher after(as, {QStringLiteral("kelda/#")});
    QVERIFY(after.start());
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-refused"), BackoffMs));
    // Nothing of the gateway's survived the restart.
    for (const MqttWatcher::Message &m : after.messages())
        QVERIFY2(!m.topic.startsWith(QLatin1String("kelda/")), qPrintable(m.topic));

    QVERIFY(broker->writePasswords(QStringLiteral("passwords"), {{"gw", "gw-secret"}, {"watcher", "w"}}));
    // Now gw is allowed again and the broker rereads its passwords.
    broker->reload();
    QVERIFY(gw.connected(BackoffMs));
    QVERIFY(after.waitForLast(QStringLiteral("kelda/card0/in/3"), "ON"));
    // Exactly the 21 held reports, none lost and none doubled.
    QVERIFY(after.waitFor([&] { return after.count(QStringLiteral("kelda/card0/report")) == 21; }));
    // Held in order: the frame numbers count up.
    int frame = 0;
    // Frame numbers must rise strictly, so the held reports went out in the order they came.
    for (const MqttWatcher::Message &m : after.on(QStringLiteral("kelda/card0/report"))) {
        const int f = json(m.payload).value(QStringLiteral("frame")).toInt();
        QVERIFY(f > frame);
        frame = f;
    }
    // Every state again, for a subscriber that comes later.
    MqttWatcher later(as, {QStringLiteral("kelda/#")});
    QVERIFY(later.start());
    QVERIFY(later.waitFor([&] { return later.messages().size() >= 2 + 64 + 1; }));
    // The state, including in3 from the held reports, is retained again after the restart.
    QCOMPARE(*later.last(QStringLiteral("kelda/availability")), QByteArray("online"));
    QCOMPARE(*later.last(QStringLiteral("kelda/card0/availability")), QByteArray("online"));
    QCOMPARE(*later.last(QStringLiteral("kelda/card0/in/3")), QByteArray("ON"));
    QCOMPARE(*later.last(QStringLiteral("kelda/card0/out/31")), QByteArray("OFF"));
    const MqttMetrics m = gw.front->metrics();
    // One reconnect, and the queue kept all 21 reports without dropping any.
    QCOMPARE(m.reconnects, std::uint64_t(1));
    QCOMPARE(m.dropped, std::uint64_t(0));
}

void TestMqttFront::stalledBrokerQueueIsBounded()
{
    Gateway gw(1, 1, settings());
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/0"), "OFF"));
    // Empty queue first, so every report below starts in an empty queue.
    QVERIFY(QTest::qWaitFor([&] { return gw.front->metrics().queued == 0; }, HangMs));
    const int reportsBefore = watcher.count(QStringLiteral("kelda/card0/report"));
    // Another subscriber on the hub, taking events beside the front.
    auto other = gw.rig.hub->subscribe(1 << 16); // another front, such as Modbus

    // The broker takes nothing while stopped; the gateway's connection stays.
    ::kill(pid_t(broker->processId()), SIGSTOP);
    const int extra = 300;
    // 300 more reports than the front's queue can hold.
    const int total = int(MqttFront::QueueLimit) + extra;
    FakeCard &card = *gw.rig.cards[0];
    for (int i = 0; i < total; ++i)
        QVERIFY(card.report(0, std::uint32_t(i) & 1u, 0));
    // Exactly the reports beyond the limit were dropped.
    QVERIFY(QTest::qWaitFor([&] { return gw.front->metrics().dropped == std::uint64_t(extra); }, HangMs));
    // The queue stays full at its limit while the broker is stopped.
    QCOMPARE(gw.front->metrics().queued, std::uint64_t(MqttFront::QueueLimit));
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-dropped reports=1 ")));
    // Meanwhile the hub and its other fronts have every report.
    QCOMPARE(gw.rig.hub->state(0).counters.reports, std::uint64_t(1 + total));
    std::vector<HubEvent> events;
    QVERIFY(QTest::qWaitFor([&] {
        other->take(events);
        // The other subscriber got every event: the front's drops did not reach it.
        return events.size() == std::size_t(total);
    },
                            HangMs));

    ::kill(pid_t(broker->processId()), SIGCONT);
    // Up to 120 s for the whole backlog of QueueLimit reports once the broker resumes.
    QVERIFY(watcher.waitFor(
        [&] { return watcher.count(QStringLiteral("kelda/card0/report")) == reportsBefore + int(MqttFront::QueueLimit); },
        120000));
    QVERIFY(QTest::qWaitFor([&] { return gw.front->metrics().queued == 0; }, HangMs));
    // The first ones went; the latest state of the line is there.
    const QJsonObject lastSent = json(watcher.on(QStringLiteral("kelda/card0/report")).last().payload);
    // The last report sent was number QueueLimit - 1. The queue kept the oldest reports and
    // dropped the newest 300.
    QCOMPARE(lastSent.value(QStringLiteral("inputs")).toInt(), (int(MqttFront::QueueLimit) - 1) & 1);
    // The state topic still shows the newest level of in0, from report total - 1, which was
    // dropped as a report.
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/0"), MqttPayloads::level((total - 1) & 1)));
    // The log gives the running total of dropped reports: 300.
    QVERIFY(gw.waitForLog(QStringLiteral("total=%1").arg(extra)));
    QCOMPARE(gw.front->metrics().dropped, std::uint64_t(extra));
}

void TestMqttFront::tls_data()
{
    QTest::addColumn<QString>("ca");     // the gateway's
    QTest::addColumn<QString>("server"); // the broker's certificate
    QTest::addColumn<bool>("requireClientCert");
    QTest::addColumn<bool>("clientCert");
    QTest::addColumn<QString>("refusal"); // empty: connects; else a part of the log line
    QTest::newRow("right CA") << "ca"
                              << "server" << false << false << "";
    // The gateway trusts another CA, so the broker's certificate fails verification.
    QTest::newRow("wrong CA") << "other-ca"
                              << "server" << false << false << "certificate verify failed";
    // The broker serves a certificate made for another host name. Only the generic error fragment
    // is checked.
    QTest::newRow("host name not the broker's") << "ca"
                                                << "elsewhere" << false << false << "mqtt-error";
    QTest::newRow("client certificate") << "ca"
                                        << "server" << true << true << "";
    // The broker requires a client certificate the gateway does not send. Any mqtt- log line is
    // accepted as the refusal.
    QTest::newRow("client certificate missing") << "ca"
                                                << "server" << true << false << "mqtt-";
}

void TestMqttFront::tls()
{
    QFETCH(QString, ca);
    QFETCH(QString, server);
    QFETCH(bool, requireClientCert);
    QFETCH(bool, clientCert);
    QFETCH(QString, refusal);
    const auto pem = [this](const QString &name) { return certificates.filePath(name); };
    broker->stop();
    // The broker is restarted with TLS from this row's files. The server name picks which
    // certificate and key it serves.
    broker->setConfig({QStringLiteral("cafile %1").arg(pem("ca.crt")),
                       QStringLiteral("certfile %1").arg(pem(server + ".crt")),
                       QStringLiteral("keyfile %1").arg(pem(server + ".key")),
                       QStringLiteral("require_certificate %1").arg(requireClientCert ? "true" : "false")});
    QVERIFY2(broker->start(), broker->output().constData());
    MqttSettings s = settings();
    // The CA file the gateway trusts, for example other-ca.crt in the wrong-CA row.
    s.caFile = pem(ca + ".crt");
    if (clientCert) {
        s.certFile = pem("client.crt");
        s.keyFile = pem("client.key");
    }
    Gateway gw(1, 1, s);
    QVERIFY(gw.start());
    if (refusal.isEmpty()) {
        QVERIFY(gw.connected());
        // The watcher always presents a client certificate, so it connects even in rows where the
        // broker requires one.
        MqttWatcher watcher(connection() + QStringList{"--cafile", pem("ca.crt"), "--cert", pem("client.crt"), "--key", pem("client.key")},
                            {QStringLiteral("kelda/#")});
        QVERIFY(watcher.start());
        QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/0"), "OFF"));
        return;
    }
    // Refused, told in the log, and never connected since.
    QVERIFY(gw.waitForLog(QStringLiteral("mqtt-error")));
    // On failure the whole log is printed, to show which refusal appeared.
    QVERIFY2(!gw.rig.logLines(refusal).isEmpty(), qPrintable(gw.rig.log.join('\n')));
    QVERIFY(!gw.front->metrics().connected);
    // No connection was ever logged, not even briefly before the refusal.
    QVERIFY(gw.rig.logLines(QStringLiteral("mqtt-connected")).isEmpty());
}

void TestMqttFront::tlsBrokerKilledAndBack()
{
    const auto pem = [this](const QString &name) { return certificates.filePath(name); };
    broker->stop();
    broker->setConfig({QStringLiteral("cafile %1").arg(pem("ca.crt")), QStringLiteral("certfile %1").arg(pem("server.crt")),
                       QStringLiteral("keyfile %1").arg(pem("server.key"))});
    QVERIFY(broker->start());
    MqttSettings s = settings();
    s.caFile = pem("ca.crt");
    Gateway gw(1, 1, s);
    QVERIFY(gw.start());
    QVERIFY(gw.connected());

    // A TLS connection lost this way ends libmosquitto's own reconnecting.
    broker->kill();
    QVERIFY(QTest::qWaitFor([&] { return !gw.front->metrics().connected; }, HangMs));
    QVERIFY(broker->start());
    // BackoffMs, because the front's own dialling has to bring the connection back.
    QVERIFY(gw.connected(BackoffMs));
    // Exactly one reconnect, counted by the front.
    QCOMPARE(gw.front->metrics().reconnects, std::uint64_t(1));
    MqttWatcher watcher(connection() + QStringList{"--cafile", pem("ca.crt")}, {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/availability"), "online"));
}

void TestMqttFront::password_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("connects");
    QTest::newRow("right") << "right one" << true;
    QTest::newRow("wrong") << "wrong one" << false;
}

void TestMqttFront::password()
{
    QFETCH(QString, password);
    QFETCH(bool, connects);
    QVERIFY(broker->writePasswords(QStringLiteral("passwords"), {{"gw", "right one"}, {"watcher", "w"}}));
    broker->stop();
    broker->setConfig({QStringLiteral("allow_anonymous false"),
                       QStringLiteral("password_file %1").arg(broker->file(QStringLiteral("passwords")))});
    QVERIFY(broker->start());
    MqttSettings s = settings();
    s.user = QStringLiteral("gw");
    s.passwordFile = QStringLiteral("x");
    // The row's password as bytes, right or wrong for user gw.
    s.password = password.toUtf8();
    Gateway gw(1, 1, s);
    QVERIFY(gw.start());
    if (connects) {
        QVERIFY(gw.connected());
        MqttWatcher watcher(connection() + QStringList{"-u", "watcher", "-P", "w"}, {QStringLiteral("kelda/#")});
        QVERIFY(watcher.start());
        QVERIFY(watcher.waitForLast(QStringLiteral("kelda/availability"), "online"));
    } else {
        QVERIFY(gw.waitForLog(QStringLiteral("mqtt-refused")));
        // The refusal names an authorisation failure. The fragment covers both spellings of the
        // word.
        QVERIFY(gw.rig.logLines(QStringLiteral("mqtt-refused")).first().contains(QStringLiteral("not authori")));
        QVERIFY(!gw.front->metrics().connected);
    }
    // The password is in no log line.
    std::lock_guard<std::mutex> lock(gw.rig.logMutex);
    // The password text appears in no log line, whether the gateway connected or was refused.
    QVERIFY(!gw.rig.log.join('\n').contains(password));
}

void TestMqttFront::discovery()
{
    MqttSettings s = settings();
    s.discovery = true;
    // Configs go under ha instead of the state prefix kelda.
    s.discoveryPrefix = QStringLiteral("ha");
    Gateway gw(2, 1, s);
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("ha/#")});
    QVERIFY(watcher.start());
    // Counts every config message seen so far, repeats included.
    const auto configs = [&] {
        int n = 0;
        for (const MqttWatcher::Message &m : watcher.messages())
            n += m.topic.endsWith(QLatin1String("/config"));
        return n;
    };
    // Two cards of one group, each with 32 inputs and 32 outputs, give 2 × 64 = 128 configs.
    QVERIFY(watcher.waitFor([&] { return configs() == 2 * 64; }));
    for (const MqttWatcher::Message &m : watcher.messages()) {
        if (!m.topic.endsWith(QLatin1String("/config")))
            continue;
        QJsonParseError error;
        const QJsonObject config = QJsonDocument::fromJson(m.payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Each config's unique_id appears in its own topic.
        QVERIFY(m.topic.contains(config.value(QStringLiteral("unique_id")).toString()));
        QVERIFY(config.contains(QStringLiteral("state_topic")));
        QVERIFY(config.contains(QStringLiteral("device")));
        QCOMPARE(config.value(QStringLiteral("availability")).toArray().size(), 2);
    }
    // Home Assistant back: every config again; going away asks for nothing.
    QVERIFY(mqttPublish(connection(), QStringLiteral("ha/status"), "offline"));
    QVERIFY(mqttPublish(connection(), QStringLiteral("ha/status"), "online"));
    QVERIFY(watcher.waitFor([&] { return configs() == 2 * 2 * 64; }));
    QVERIFY(mqttPublish(connection(), QStringLiteral("ha/status"), "online"));
    // Each later online brings another set, even without an offline before it.
    QVERIFY(watcher.waitFor([&] { return configs() == 3 * 2 * 64; }));
    // One switch config seen three times, once per set.
    QCOMPARE(watcher.count(QStringLiteral("ha/switch/kelda_card1_out31/config")), 3);
}

void TestMqttFront::cleanStopSaysOffline()
{
    // Two cards, so stop must mark each card offline as well as the gateway.
    Gateway gw(2, 1, settings());
    QVERIFY(gw.start());
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/+/availability"), QStringLiteral("kelda/availability")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "online"));
    // A deliberate stop, not a lost connection.
    gw.front->stop();
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/availability"), "offline"));
    for (const char *card : {"card0", "card1"})
        QCOMPARE(*watcher.last(QStringLiteral("kelda/%1/availability").arg(card)), QByteArray("offline"));
    // Held by the broker for whoever comes next.
    MqttWatcher later(connection(), {QStringLiteral("kelda/availability")});
    QVERIFY(later.start());
    QVERIFY(later.waitForLast(QStringLiteral("kelda/availability"), "offline"));
    // The offline is retained, so a subscriber that arrives after the stop still reads it.
    QVERIFY(later.on(QStringLiteral("kelda/availability")).last().retained);
}

QTEST_GUILESS_MAIN(TestMqttFront)
#include "tst_mqttfront.moc"
