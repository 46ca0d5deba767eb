// Two gateways on two hosts of a private network, one broker: each
// publishes its cards under a topic of its own and one subscriber sees both.
// Host A (this program) runs the broker, its own keldasim and keldagw, and
// the subscriber; host B runs keldasim and keldagw, dialling A's broker.
#include "tests/keldagw/gatewayprocess.h"
#include "tests/keldagw/mqtt/mqttbroker.h"
#include "tests/keldagw/mqtt/mqttwatcher.h"
#include "tests/keldasim/simprocess.h"
#include "tests/support/netnsrun.h"

#include <QTest>

namespace {

constexpr quint16 BrokerPort = 1883;
// Host B dials before the broker is up, and waits out its backoff.
constexpr int BackoffMs = 90000;

} // namespace

class TestKeldagwMqttSite : public QObject
{
    Q_OBJECT

private slots:
    void twoGatewaysOneBroker();
};

void TestKeldagwMqttSite::twoGatewaysOneBroker()
{
    MqttBroker broker;
    // Both hosts' gateways: on the private network's every address.
    broker.setAddress(QStringLiteral("0.0.0.0"));
    broker.setPort(BrokerPort);
    QVERIFY2(broker.start(), broker.output().constData());
    SimProcess sim;
    QVERIFY(sim.start({}, 1));
    GatewayProcess gw;
    QVERIFY(gw.start({QStringLiteral("--card"), QStringLiteral("127.0.0.1:%1").arg(sim.ports[0]), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(BrokerPort), QStringLiteral("--topic"),
                      QStringLiteral("kelda/hall1"), QStringLiteral("--mqtt-id"), QStringLiteral("keldagw-hall1")}));

    const QStringList connection{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                 QString::number(BrokerPort)};
    MqttWatcher watcher(connection, {QStringLiteral("kelda/#")});
    QVERIFY(watcher.start());
    for (const QString &hall : {QStringLiteral("hall1"), QStringLiteral("hall2")}) {
        QVERIFY2(watcher.waitForLast(QStringLiteral("kelda/%1/availability").arg(hall), "online", BackoffMs),
                 qPrintable(hall));
        QVERIFY(watcher.waitForLast(QStringLiteral("kelda/%1/card0/availability").arg(hall), "online"));
        QVERIFY(watcher.waitForLast(QStringLiteral("kelda/%1/card0/out/31").arg(hall), "OFF"));
    }
    // Each gateway takes the sets under its own topic only.
    QVERIFY(mqttPublish(connection, QStringLiteral("kelda/hall2/card0/out/4/set"), "ON"));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/hall2/card0/out/4"), "ON"));
    QVERIFY(mqttPublish(connection, QStringLiteral("kelda/hall1/card0/out/6/set"), "ON"));
    QVERIFY(watcher.waitForLast(QStringLiteral("kelda/hall1/card0/out/6"), "ON"));
    QCOMPARE(*watcher.last(QStringLiteral("kelda/hall1/card0/out/4")), QByteArray("OFF"));
    QCOMPARE(*watcher.last(QStringLiteral("kelda/hall2/card0/out/6")), QByteArray("OFF"));
    // Host B's gateway came over the private link.
    QVERIFY(broker.output().contains("New connection from 198.51.100.2"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString peer = QStringLiteral("'%1' -n 1 -p 8088 --log none >/dev/null & exec '%2' --card 127.0.0.1:8088 --mqtt "
                                        "\"$NETNS_PEER:%3\" --topic kelda/hall2 --mqtt-id keldagw-hall2 --log none")
                             .arg(QStringLiteral(KELDASIM), QStringLiteral(KELDAGW))
                             .arg(BrokerPort);
    return runInPrivateNetwork(argc, argv, peer, [&] {
        TestKeldagwMqttSite test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_keldagwmqttsite.moc"
