/*
 * Runs a local MQTT broker, a fake hub with one card, a Modbus server and the MQTT front, then
 * starts the HTTP front through HttpSetup with the other two fronts passed in. The test polls
 * /metrics until each front's figures show up. The fronts are built first, then the hub starts,
 * and then the Modbus and MQTT fronts start. Stopping the broker and starting it again must show
 * up as a disconnect and one reconnect.
 */
#include "gateway/modbus/modbusserver.h"
#include "gateway/mqtt/mqttfront.h"
#include "keldagw/httpsetup.h"
#include "tests/gateway/fakehub.h"
#include "tests/gateway/http/promtoolcheck.h"
#include "tests/keldagw/mqtt/mqttbroker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// Upper bound for each wait on the network or on a metric.
constexpr int HangMs = 30000;

// Finds the sample line "name value" for an exact metric name, with its labels escaped for the
// pattern. Gives -1 when the line is missing, so a check waiting for 0 or 1 cannot pass by
// accident.
double sample(const QByteArray &text, const QString &name)
{
    const QRegularExpression line(QStringLiteral("^%1 (\\S+)$").arg(QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    const auto m = line.match(QString::fromUtf8(text));
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// One Modbus TCP request; the function code of the answer (with 0x80 for an exception).
int modbus(quint16 port, quint8 unit, quint8 function)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(HangMs))
        return -1;
    // Modbus TCP header: transaction 1, protocol 0, length 6 (unit byte plus a 5-byte PDU). Then
    // the function, start address 0 and a quantity of 8.
    const char request[] = {0, 1, 0, 0, 0, 6, char(unit), char(function), 0, 0, 0, 8};
    socket.write(request, sizeof request);
    QByteArray answer;
    // Keeps reading until a full answer or a timeout. Byte 7, after the 7-byte header, is the
    // function code of the answer.
    while (answer.size() < 9 && socket.waitForReadyRead(HangMs))
        answer += socket.readAll();
    return answer.size() >= 8 ? quint8(answer[7]) : -1;
}

} // namespace

// The figures of the other fronts in the web front's /metrics, as keldagw
// wires them: the Modbus front's requests and exceptions, the MQTT front's
// connection, messages and publication times.
class TestHttpMetrics : public QObject
{
    Q_OBJECT

private slots:
    void otherFrontsInTheMetrics();
};

void TestHttpMetrics::otherFrontsInTheMetrics()
{
    MqttBroker broker;
    QVERIFY2(broker.start(), broker.output().constData());
    FakeHub fake(1);
    CardHub &hub = *fake.hub;
    FakeCard &card = *fake.cards[0];
    ModbusServer::Options modbusOptions;
    modbusOptions.port = 0;
    ModbusServer modbusServer(hub, modbusOptions, {});
    QString error;
    QVERIFY2(modbusServer.listen(error), qPrintable(error));
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = broker.port();
    settings.clientId = QStringLiteral("tst-httpmetrics");
    MqttFront mqtt(hub, settings);
    HttpOptions httpOptions;
    httpOptions.port = 0;
    int exitCode = 0;
    // Passing the Modbus server and the MQTT front lets /metrics include their figures. A null
    // result means failure, with error filled in.
    std::unique_ptr<HttpFront> http = HttpSetup::start(hub, httpOptions, {&modbusServer, &mqtt}, {}, error, exitCode);
    QVERIFY2(http, qPrintable(error));
    hub.start();
    modbusServer.start();
    QVERIFY2(mqtt.start(error), qPrintable(error));

    QNetworkAccessManager net;
    // Each call fetches /metrics anew. The reply is deleted when the pointer goes, and a timeout
    // gives an empty body.
    const auto metrics = [&] {
        std::unique_ptr<QNetworkReply> reply(
            net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(http->port())))));
        return QTest::qWaitFor([&] { return reply->isFinished(); }, HangMs) ? reply->readAll() : QByteArray();
    };
    QByteArray text;
    // Fetches again until the sample satisfies accept. text keeps the last body, so the plain
    // sample() checks after a wait read the same scrape.
    const auto until = [&](const QString &name, const std::function<bool(double)> &accept) {
        return QTest::qWaitFor([&] {
            text = metrics();
            return accept(sample(text, name));
        },
                               HangMs);
    };
    QVERIFY(until(QStringLiteral("keldagw_mqtt_connected"), [](double v) { return v == 1; }));
    QVERIFY(QTest::qWaitFor([&] { return hub.state(0).linkUp; }, HangMs));
    // An input report from the card makes the MQTT front publish, which feeds the publish-time
    // histogram.
    QVERIFY(card.report(0, 1, 0, 1));
    QVERIFY(until(QStringLiteral("keldagw_report_publish_seconds_count{front=\"mqtt\"}"), [](double v) { return v >= 1; }));
    QVERIFY(sample(text, QStringLiteral("keldagw_mqtt_published_total")) >= 1);
    QCOMPARE(sample(text, QStringLiteral("keldagw_mqtt_reconnects_total")), 0.0);
    QCOMPARE(sample(text, QStringLiteral("keldagw_mqtt_dropped_total")), 0.0);
    QVERIFY(sample(text, QStringLiteral("keldagw_mqtt_queued")) >= 0);

    QCOMPARE(modbus(modbusServer.port(), 1, 1), 1);
    // Unit 9 has no card, so the answer is function 1 with the exception bit 0x80. Its code is
    // counted under label "10", which Modbus defines as gateway path unavailable.
    QCOMPARE(modbus(modbusServer.port(), 9, 1), 0x81);
    QVERIFY(until(QStringLiteral("keldagw_modbus_exceptions_total{code=\"10\"}"), [](double v) { return v == 1; }));
    // Both requests are counted under function 1, the failed one too.
    QCOMPARE(sample(text, QStringLiteral("keldagw_modbus_requests_total{function=\"1\"}")), 2.0);

    // The broker goes and comes back: the front tells both.
    broker.stop();
    QVERIFY(until(QStringLiteral("keldagw_mqtt_connected"), [](double v) { return v == 0; }));
    QVERIFY2(broker.start(), broker.output().constData());
    QVERIFY(until(QStringLiteral("keldagw_mqtt_reconnects_total"), [](double v) { return v == 1; }));
    QCOMPARE(sample(text, QStringLiteral("keldagw_mqtt_connected")), 1.0);

    // Skips the format check, not the test, where promtool is missing. The figures above have
    // already been checked by then.
    if (!promtoolInstalled())
        QSKIP("promtool is not installed (Debian package prometheus)");
    const QString complaint = promtoolComplaint(text);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));

    // Stops in the reverse of the start order, HTTP front first and hub last.
    http->stop();
    mqtt.stop();
    modbusServer.stop();
    hub.stop();
}

QTEST_GUILESS_MAIN(TestHttpMetrics)
#include "tst_httpmetrics.moc"
