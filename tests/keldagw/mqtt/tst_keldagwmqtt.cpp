// keldagw as a process on MQTT: keldasim for the cards, Debian's mosquitto
// as the broker, mosquitto_sub and mosquitto_pub as the plant's clients.
#include "tests/keldagw/gatewayprocess.h"
#include "tests/keldagw/mqtt/mqttbroker.h"
#include "tests/keldagw/mqtt/mqttwatcher.h"
#include "tests/keldasim/simprocess.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int HangMs = GatewayProcess::HangMs;

// One --card per simulated card, in the order of sim.ports, which fixes the card numbers the
// topics use.
QStringList cardArguments(const SimProcess &sim)
{
    QStringList arguments;
    for (const quint16 port : sim.ports)
        arguments << QStringLiteral("--card") << QStringLiteral("127.0.0.1:%1").arg(port);
    return arguments;
}

QString simOutputs(SimProcess &sim, int card)
{
    static const QRegularExpression outputs(QStringLiteral("outputs (0x[0-9A-Fa-f]{8})"));
    // Asks the simulator for the card's status and takes the eight hex digits after "outputs"; an
    // empty string when nothing matches.
    return outputs.match(sim.command(QStringLiteral("status %1").arg(card)).value(0)).captured(1);
}

QJsonObject json(const QByteArray &payload)
{
    // Payloads that are not a JSON object give an empty object, so the comparisons below fail
    // instead of crashing.
    return QJsonDocument::fromJson(payload).object();
}

} // namespace

// Each test gets a fresh anonymous broker in init; cleanup destroys it, which stops mosquitto.
class TestKeldagwMqtt : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cardsOnTheBroker();
    void lostCardOfflineThenOnline();
    void killedGatewayLeavesItsWill();
    void securedBroker();
    void refusesBadOptions_data();
    void refusesBadOptions();

private:
    QStringList connection() const
    {
        // Reads the port at each call, so it still holds after the broker is restarted on its kept
        // port.
        return {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(broker->port())};
    }
    QStringList mqttArguments() const
    {
        // No --topic is given, and the tests expect every topic under kelda.
        return {QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker->port()), QStringLiteral("--mqtt-id"),
                QStringLiteral("tst-keldagw")};
    }

    std::unique_ptr<MqttBroker> broker;
};

void TestKeldagwMqtt::init()
{
    broker = std::make_unique<MqttBroker>();
    // The broker's own output becomes the failure message.
    QVERIFY2(broker->start(), broker->output().constData());
}

void TestKeldagwMqtt::cleanup()
{
    broker.reset();
}

void TestKeldagwMqtt::cardsOnTheBroker()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("--control")}, 2));
    // Set before the gateway starts, so kelda/card1/in/30 is expected as ON from its very first
    // message.
    QVERIFY(sim.command(QStringLiteral("input 1 30 1")).endsWith(QStringLiteral("ok")));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim) + mqttArguments()));
    // Both links up before any watcher starts, so every state has a value to publish.
    QVERIFY(gw.waitForLink(0, true) && gw.waitForLink(1, true));

    // Every state on the broker: a subscriber that comes later has them all.
    const QStringList expected = gatewayStateTopics(QStringLiteral("kelda"), 2, 1);
    {
        // The first watcher only waits until every state topic has been published; the second,
        // started afterwards, can get them only as retained messages.
        MqttWatcher first(connection(), {QStringLiteral("kelda/#")});
        QVERIFY(first.start());
        QVERIFY(first.waitForEach(expected));
    }
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    // More than expected.size() because the probe message is kept too: 131 state messages plus 1
    // probe makes 132.
    QVERIFY(watcher.waitFor([&] { return watcher.messages().size() > expected.size(); }));
    for (const QString &topic : expected) {
        // Exactly one retained message per topic: nothing was published twice between the two
        // starts.
        QVERIFY2(watcher.count(topic) == 1 && watcher.on(topic).first().retained, qPrintable(topic));
        const bool on = topic == QLatin1String("kelda/card1/in/30");
        QCOMPARE(*watcher.last(topic), topic.endsWith(QLatin1String("availability")) ? QByteArray("online")
                                                                                     : QByteArray(on ? "ON" : "OFF"));
    }

    // An input toggled on the card: its state and the report.
    QVERIFY(sim.command(QStringLiteral("input 0 3 1")).endsWith(QStringLiteral("ok")));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/in/3"), "ON"));
    QVERIFY(watcher.waitFor([&] { return watcher.count(QStringLiteral("kelda/card0/report")) >= 1; }));
    const QJsonObject report = json(watcher.on(QStringLiteral("kelda/card0/report")).last().payload);
    // Only input 3 of card0 is on, so the report names in3 alone and the inputs word is 1 << 3 =
    // 8.
    QCOMPARE(report.value(QStringLiteral("changed")).toArray(), QJsonArray{QStringLiteral("in3")});
    QCOMPARE(report.value(QStringLiteral("inputs")).toInt(), 8);

    // A set reaches the card's output, and its state follows.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card1/out/5/set"), "on"));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/out/5"), "ON"));
    // Output 5 alone on: 1 << 5 = 0x20.
    QCOMPARE(simOutputs(sim, 1), QStringLiteral("0x00000020"));
    // And a request, answered with its id once the card confirmed.
    QVERIFY(mqttPublish(connection(), QStringLiteral("kelda/card1/request"),
                        R"({"id":"r1","command":"pulse","port":2,"count":1,"on_ms":20,"off_ms":20,"positive":true})"));
    // Exactly one response, so the request was answered once.
    QVERIFY(watcher.waitFor([&] { return watcher.count(QStringLiteral("kelda/card1/response")) == 1; }));
    const QJsonObject response = json(*watcher.last(QStringLiteral("kelda/card1/response")));
    QCOMPARE(response.value(QStringLiteral("id")).toString(), QStringLiteral("r1"));
    QCOMPARE(response.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    // The pulse shows on the card's line as it comes and goes.
    QVERIFY(watcher.waitFor([&] { return watcher.count(QStringLiteral("kelda/card1/out/2")) >= 3; }));
    QCOMPARE(*watcher.last(QStringLiteral("kelda/card1/out/2")), QByteArray("OFF"));
}

void TestKeldagwMqtt::lostCardOfflineThenOnline()
{
    SimProcess steady;
    QVERIFY(steady.start({}, 1));
    auto lost = std::make_unique<SimProcess>();
    QVERIFY(lost->start({}, 1));
    // Kept so the card can come back at the same address the gateway was given.
    const quint16 lostPort = lost->ports[0];
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(steady) + cardArguments(*lost) + mqttArguments()));
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/+/availability")});
    QVERIFY(watcher.start());
    const QString steadyTopic = QStringLiteral("kelda/card0/availability");
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "online"));
    QVERIFY(watcher.waitForLast(steadyTopic, "online"));
    // The gateway's start may still say "online" again, but nothing else.
    const int steadyBefore = watcher.count(steadyTopic);

    // Killed without warning, so the gateway learns of it only through the lost connection.
    lost->process.kill();
    QVERIFY(lost->process.waitForFinished(HangMs));
    lost.reset();
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "offline"));
    QCOMPARE(*watcher.last(steadyTopic), QByteArray("online"));

    // On the port it had.
    QProcess back;
    // keldasim started directly on the same port, with its log turned off.
    back.start(QStringLiteral(KELDASIM), {QStringLiteral("-p"), QString::number(lostPort), QStringLiteral("--log"),
                                          QStringLiteral("none")});
    QVERIFY(back.waitForStarted(HangMs));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card1/availability"), "online"));
    const QVector<MqttWatcher::Message> said = watcher.on(steadyTopic);
    // Every message on the steady card after steadyBefore must be "online": losing one card never
    // marks the other offline.
    for (int i = steadyBefore; i < said.size(); ++i)
        QCOMPARE(said[i].payload, QByteArray("online"));
    back.terminate();
    QVERIFY(back.waitForFinished(HangMs));
}

void TestKeldagwMqtt::killedGatewayLeavesItsWill()
{
    SimProcess sim;
    QVERIFY(sim.start({}, 1));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim) + mqttArguments()));
    MqttWatcher watcher(connection(), {QStringLiteral("kelda/availability")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/availability"), "online"));

    // SIGKILL gives the gateway no chance to publish "offline" itself, so the "offline" that
    // follows comes from its will at the broker.
    gw.process.kill();
    QVERIFY(gw.process.waitForFinished(HangMs));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/availability"), "offline"));
    // A subscriber that arrives after the death gets "offline" as a retained message.
    MqttWatcher later(connection(), {QStringLiteral("kelda/availability")});
    QVERIFY(later.start());
    QVERIFY(later.waitForLast(QStringLiteral("kelda/availability"), "offline"));
    QVERIFY(later.on(QStringLiteral("kelda/availability")).first().retained);
}

void TestKeldagwMqtt::securedBroker()
{
    QTemporaryDir pem;
    QVERIFY(pem.isValid());
    QVERIFY(makeCertificates(pem.path()));
    // The password file is written while the anonymous broker still runs; the restart keeps the
    // port and reads the new configuration.
    QVERIFY(broker->writePasswords(QStringLiteral("passwords"), {{"gw", "pass of gw"}, {"plant", "p"}}));
    broker->stop();
    broker->setConfig({QStringLiteral("cafile %1").arg(pem.filePath("ca.crt")),
                       QStringLiteral("certfile %1").arg(pem.filePath("server.crt")),
                       QStringLiteral("keyfile %1").arg(pem.filePath("server.key")),
                       QStringLiteral("allow_anonymous false"),
                       QStringLiteral("password_file %1").arg(broker->file(QStringLiteral("passwords")))});
    QVERIFY2(broker->start(), broker->output().constData());
    // The gateway reads its password from this file, trailing newline included.
    QFile password(pem.filePath("password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("pass of gw\n");
    password.close();

    SimProcess sim;
    QVERIFY(sim.start({}, 1));
    GatewayProcess gw;
    QVERIFY(gw.start(cardArguments(sim) + mqttArguments()
                     + QStringList{"--mqtt-cafile", pem.filePath("ca.crt"), "--mqtt-user", "gw", "--mqtt-password-file",
                                   password.fileName()}));
    // The plant's subscriber connects as another user, over TLS to the same CA.
    MqttWatcher watcher(connection() + QStringList{"--cafile", pem.filePath("ca.crt"), "-u", "plant", "-P", "p"},
                        {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/card0/availability"), "online"));
    QVERIFY(!gw.eventsOf(QStringLiteral("mqtt-connected")).isEmpty());
    QCOMPARE(gw.eventsOf(QStringLiteral("mqtt-start")).first().value(QStringLiteral("tls")).toString(),
             QStringLiteral("yes"));
    // The password is in no log line.
    for (const QJsonObject &event : gw.events)
        QVERIFY(!QJsonDocument(event).toJson().contains("pass of gw"));
}

void TestKeldagwMqtt::refusesBadOptions_data()
{
    // "@" stands for the test's folder, "PORT" for the broker's port.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("message");
    // message is the text expected after "keldagw: " on standard error.
    QTest::newRow("qos 2") << QStringList{"--mqtt", "127.0.0.1:PORT", "--qos", "2"} << ""
                           << "--qos: must be 0 or 1";
    QTest::newRow("topic with a wildcard") << QStringList{"--mqtt", "127.0.0.1:PORT", "--topic", "kelda/+"} << ""
                                           << "--topic: kelda/+: no wildcards";
    QTest::newRow("password file unreadable")
        << QStringList{"--mqtt", "127.0.0.1:PORT", "--mqtt-user", "u", "--mqtt-password-file", "@none"} << ""
        << "--mqtt-password-file: cannot read";
    QTest::newRow("discovery without a broker") << QStringList{"--modbus", "127.0.0.1:0", "--ha-discovery"} << ""
                                                << "--ha-discovery needs --mqtt";
    QTest::newRow("unknown key in [mqtt]") << QStringList{"-c", "@gw.ini"} << "[mqtt]\nbroker = 127.0.0.1:PORT\nqos = 1\npasword = x\n"
                                           << "@gw.ini:6: unknown key pasword";
    QTest::newRow("bad value in [mqtt]") << QStringList{"-c", "@gw.ini"} << "[mqtt]\nbroker = 127.0.0.1:PORT\nqos = 3\n"
                                         << "@gw.ini:5: qos: must be 0 or 1";
}

void TestKeldagwMqtt::refusesBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ini);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // With the trailing slash, "@none" becomes a file in the folder that is never created, and
    // "@gw.ini" the written ini.
    const QString folder = dir.path() + QLatin1Char('/');
    const QString port = QString::number(broker->port());
    if (!ini.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("gw.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The [gateway] section comes first, giving a card so that only the [mqtt] fault is left
        // to report.
        file.write("[gateway]\ncard = 127.0.0.1:1\n" + ini.replace(QStringLiteral("PORT"), port).toUtf8());
    }
    arguments.replaceInStrings(QStringLiteral("@"), folder);
    arguments.replaceInStrings(QStringLiteral("PORT"), port);
    message.replace(QLatin1Char('@'), folder);
    QProcess gw;
    // A --card is always given, so each row fails for its own reason only.
    gw.start(QStringLiteral(KELDAGW), QStringList{"--card", "127.0.0.1:1"} + arguments);
    QVERIFY(gw.waitForFinished(HangMs));
    // Exit code 2 is expected for every refused option.
    QCOMPARE(gw.exitCode(), 2);
    const QString error = QString::fromUtf8(gw.readAllStandardError());
    QVERIFY2(error.startsWith(QStringLiteral("keldagw: ") + message), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestKeldagwMqtt)
#include "tst_keldagwmqtt.moc"
