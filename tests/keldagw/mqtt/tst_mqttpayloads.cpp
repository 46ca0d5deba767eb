/*
 * Tests MqttPayloads. It checks plain on/off level payloads, and JSON requests parsed into either
 * a card command or a named command, with an error code and reason. It checks the id a response
 * echoes back, and the JSON built for hub reports, read results and card info. Malformed JSON,
 * missing or mistyped fields, duplicate names and size are refused with MqttPayloads::BadRequest.
 * Unknown commands and out-of-range line, port, unit or group values carry card status codes
 * instead. requestId and response pass parseRequest's result into response() to check the reply.
 * The last three slots build their inputs by hand and inspect the returned JSON.
 */
#include "gateway/mqtt/mqttpayloads.h"
#include "platform/core/boardstatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <optional>

// Registers std::optional<bool> so it can be a QTest column type and be fetched with QFETCH.
Q_DECLARE_METATYPE(std::optional<bool>)

class TestMqttPayloads : public QObject
{
    Q_OBJECT

private slots:
    void parseLevel_data();
    void parseLevel();
    void parseRequest_data();
    void parseRequest();
    void requestId_data();
    void requestId();
    void response();
    void report();
    void readResult();
    void infoResult();
};

// Accepted words ignore case and surrounding whitespace: on/off, true/false, 1/0. Everything else
// gives no value, including "yes", "01", JSON and an empty payload.
void TestMqttPayloads::parseLevel_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<std::optional<bool>>("level");
    const std::optional<bool> none;
    QTest::newRow("ON") << QByteArray("ON") << std::optional<bool>(true);
    QTest::newRow("off") << QByteArray("off") << std::optional<bool>(false);
    QTest::newRow("True") << QByteArray("True") << std::optional<bool>(true);
    QTest::newRow("FALSE") << QByteArray("FALSE") << std::optional<bool>(false);
    QTest::newRow("1") << QByteArray("1") << std::optional<bool>(true);
    QTest::newRow("0") << QByteArray("0") << std::optional<bool>(false);
    QTest::newRow("blanks around") << QByteArray(" on\n") << std::optional<bool>(true);
    QTest::newRow("empty") << QByteArray() << none;
    QTest::newRow("yes") << QByteArray("yes") << none;
    QTest::newRow("ONN") << QByteArray("ONN") << none;
    QTest::newRow("2") << QByteArray("2") << none;
    QTest::newRow("01") << QByteArray("01") << none;
    QTest::newRow("JSON true") << QByteArray("{\"on\":true}") << none;
    // The explicit length keeps the NUL, so the payload is the three bytes O, NUL, N. The
    // constructor without a length would stop at the NUL.
    QTest::newRow("NUL inside") << QByteArray("O\0N", 3) << none;
}

void TestMqttPayloads::parseLevel()
{
    QFETCH(QByteArray, payload);
    QFETCH(std::optional<bool>, level);
    QCOMPARE(MqttPayloads::parseLevel(payload), level);
}

// An accepted row gives what describe() reports for a card command, or the command's name
// otherwise. A refused row gives the error code and a substring of the reason.
void TestMqttPayloads::parseRequest_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("error");        // 0: accepted
    QTest::addColumn<QString>("describe"); // accepted: what the card is asked, or the command's name
    QTest::addColumn<QString>("detail");   // refused: a part of the reason

    // Accepted rows always expect error 0 and an empty detail.
    const auto ok = [](const char *name, const char *payload, const char *describe) {
        QTest::newRow(name) << QByteArray(payload) << 0 << QString::fromLatin1(describe) << QString();
    };
    const auto bad = [](const char *name, const QByteArray &payload, int error, const char *detail) {
        QTest::newRow(name) << payload << error << QString() << QString::fromLatin1(detail);
    };
    // A write's line is shown as "out" followed by the line number.
    ok("write on", R"({"id":1,"command":"write","line":5,"on":true})", "write out5 on");
    ok("write off as text", R"({"command":"write","line":63,"on":"OFF"})", "write out63 off");
    ok("write on as 1", R"({"command":"write","line":0,"on":1})", "write out0 on");
    // When prelude_ms and positive are absent, the output shows "first 0ms" and "negative".
    ok("pulse, defaults", R"({"command":"pulse","port":2,"count":3,"on_ms":100,"off_ms":50})",
       "pulse 2 count 3 on 100ms off 50ms first 0ms negative");
    ok("pulse, every field", R"({"command":"pulse","port":7,"count":65535,"on_ms":0,"off_ms":65535,"prelude_ms":20,"positive":true})",
       "pulse 7 count 65535 on 0ms off 65535ms first 20ms positive");
    ok("pulse-stop", R"({"command":"pulse-stop","port":0})", "pulse-stop 0");
    // delay-off maps unit_s 0.1, 0.5 and 1 to the codes 18, 19 and 20 shown by describe().
    ok("delay-off 0.1 s", R"({"command":"delay-off","unit_s":0.1,"count":1})", "delay-off unit 18 count 1");
    ok("delay-off 0.5 s", R"({"command":"delay-off","unit_s":0.5,"count":9})", "delay-off unit 19 count 9");
    ok("delay-off 1 s", R"({"command":"delay-off","unit_s":1,"count":4})", "delay-off unit 20 count 4");
    ok("read every group", R"({"command":"read"})", "read");
    ok("read one group", R"({"command":"read","group":7})", "read");
    ok("info", R"({"id":"x","command":"info"})", "info");

    bad("not JSON", "write out5", MqttPayloads::BadRequest, "not JSON");
    bad("truncated", R"({"command":"write","line":5)", MqttPayloads::BadRequest, "not JSON");
    bad("an array", R"([{"command":"info"}])", MqttPayloads::BadRequest, "not a JSON object");
    bad("no command", R"({"id":1,"line":5})", MqttPayloads::BadRequest, "command is missing");
    bad("command not text", R"({"command":5})", MqttPayloads::BadRequest, "command is missing");
    // Unknown commands get StatusNotSupported rather than BadRequest, and names are
    // case-sensitive, so "WRITE" counts as unknown.
    bad("unknown command", R"({"command":"blink"})", StatusNotSupported, "unknown command blink");
    bad("command in capitals", R"({"command":"WRITE","line":1,"on":true})", StatusNotSupported, "unknown command");
    bad("unknown field", R"({"command":"write","line":5,"on":true,"lien":6})", MqttPayloads::BadRequest,
        "unknown field lien");
    // The allowed fields depend on the command, so port is unknown to info.
    bad("field of another command", R"({"command":"info","port":1})", MqttPayloads::BadRequest, "unknown field port");
    bad("line missing", R"({"command":"write","on":true})", MqttPayloads::BadRequest, "line is missing");
    // A value of the right type but out of range gets the card's code, StatusBadBitno. A wrong
    // type, such as text or a fraction, gets BadRequest, and "5" is not converted.
    bad("line negative", R"({"command":"write","line":-1,"on":true})", StatusBadBitno, "line must be 0 to 65535");
    bad("line beyond 16 bits", R"({"command":"write","line":65536,"on":true})", StatusBadBitno, "not 65536");
    bad("line fractional", R"({"command":"write","line":1.5,"on":true})", MqttPayloads::BadRequest, "whole number");
    bad("line as text", R"({"command":"write","line":"5","on":true})", MqttPayloads::BadRequest, "whole number");
    bad("on missing", R"({"command":"write","line":5})", MqttPayloads::BadRequest, "on is missing");
    bad("on 2", R"({"command":"write","line":5,"on":2})", MqttPayloads::BadRequest, "on must be true or false");
    bad("on null", R"({"command":"write","line":5,"on":null})", MqttPayloads::BadRequest, "on must be true or false");
    bad("port 8", R"({"command":"pulse","port":8,"count":1,"on_ms":1,"off_ms":1})", StatusBadPulserPort,
        "port must be 0 to 7");
    bad("pulse-stop port -1", R"({"command":"pulse-stop","port":-1})", StatusBadPulserPort, "port must be 0 to 7");
    bad("count 0", R"({"command":"pulse","port":1,"count":0,"on_ms":1,"off_ms":1})", MqttPayloads::BadRequest,
        "count must be 1 to 65535");
    bad("off_ms missing", R"({"command":"pulse","port":1,"count":1,"on_ms":1})", MqttPayloads::BadRequest,
        "off_ms is missing");
    bad("on_ms beyond 16 bits", R"({"command":"pulse","port":1,"count":1,"on_ms":70000,"off_ms":1})",
        MqttPayloads::BadRequest, "on_ms must be 0 to 65535");
    bad("positive as text", R"({"command":"pulse","port":1,"count":1,"on_ms":1,"off_ms":1,"positive":"yes"})",
        MqttPayloads::BadRequest, "positive must be true or false");
    bad("unit 0.2 s", R"({"command":"delay-off","unit_s":0.2,"count":1})", StatusBadSecondEvery, "0.1, 0.5 or 1");
    // For unit_s, text and an unlisted value both get StatusBadSecondEvery.
    bad("unit as text", R"({"command":"delay-off","unit_s":"1","count":1})", StatusBadSecondEvery, "0.1, 0.5 or 1");
    bad("delay count 10", R"({"command":"delay-off","unit_s":1,"count":10})", StatusBadSecondEvery,
        "count must be 1 to 9");
    bad("group 8", R"({"command":"read","group":8})", StatusBadBitno, "group must be 0 to 7");
    // Repeated names are refused even when their values are equal objects.
    bad("field twice", R"({"command":"write","line":5,"on":true,"line":6})", MqttPayloads::BadRequest,
        "line is given twice");
    bad("object given twice", R"({"id":{"n":5},"id":{"n":5},"command":"info"})", MqttPayloads::BadRequest,
        "id is given twice");
    bad("twice, once escaped", R"({"command":"info","\u0063ommand":"info"})", MqttPayloads::BadRequest,
        "command is given twice");
    // Names are compared up to a NUL, written out or escaped.
    bad("twice, after a NUL", QByteArray("{\"i\":{\"n\":5},\"c\0x\":{\"n\":5},\"c\0y\":\"read\",\"command\":\"info\"}", 57),
        MqttPayloads::BadRequest, "is given twice");
    // Both names compare as "c", and the reason names "c".
    bad("twice, after an escaped NUL", R"({"c\u0000x":{"n":5},"c\u0000y":{"n":5},"command":"info"})",
        MqttPayloads::BadRequest, "c is given twice");
    // Repeats are counted within one object only; names in nested objects and array elements do
    // not clash with the outer ones.
    ok("same name in two objects", R"({"id":{"command":1,"x":[{"command":2}]},"command":"info"})", "info");
    // Text inside string values is never taken for a name.
    ok("name-like text in a value", R"({"id":"command,\"command\":","command":"info"})", "info");
    // 1e300 is refused as out of range for line.
    bad("huge number", R"({"command":"write","line":1e300,"on":true})", StatusBadBitno, "line must be 0 to 65535");
    // Builds a payload of exactly MaxIncoming bytes: the prefix, then padding, then the 2 closing
    // bytes `"}`.
    QByteArray longest = R"({"command":"info","id":")";
    longest += QByteArray(MqttPayloads::MaxIncoming - longest.size() - 2, 'x') + "\"}";
    QTest::newRow("4096 bytes") << longest << 0 << QStringLiteral("info") << QString();
    // One more byte, a trailing space that is still valid JSON, is refused on size alone.
    bad("4097 bytes", longest + ' ', MqttPayloads::BadRequest, "longer than 4096 bytes");
}

// On refusal only the reason is checked. On acceptance the detail must also be empty.
void TestMqttPayloads::parseRequest()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, error);
    QFETCH(QString, describe);
    QFETCH(QString, detail);
    const MqttPayloads::Request request = MqttPayloads::parseRequest(payload);
    QCOMPARE(request.error, error);
    if (error != 0) {
        QVERIFY2(request.detail.contains(detail), qPrintable(request.detail));
        return;
    }
    QVERIFY(request.detail.isEmpty());
    QCOMPARE(request.forCard() ? request.card.describe() : request.name, describe);
}

// Any JSON value is kept as the id, even when the command is refused. An id that is absent or in
// unparsable JSON gives QJsonValue(), which is null.
void TestMqttPayloads::requestId_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonValue>("id");
    QTest::newRow("number") << QByteArray(R"({"id":42,"command":"info"})") << QJsonValue(42);
    QTest::newRow("text") << QByteArray(R"({"id":"a-1","command":"info"})") << QJsonValue(QStringLiteral("a-1"));
    QTest::newRow("object") << QByteArray(R"({"id":{"n":1},"command":"info"})")
                            << QJsonValue(QJsonObject{{QStringLiteral("n"), 1}});
    QTest::newRow("absent") << QByteArray(R"({"command":"info"})") << QJsonValue();
    QTest::newRow("kept when refused") << QByteArray(R"({"id":7,"command":"blink"})") << QJsonValue(7);
    QTest::newRow("bad JSON") << QByteArray(R"({"id":7,"command")") << QJsonValue();
}

void TestMqttPayloads::requestId()
{
    QFETCH(QByteArray, payload);
    QFETCH(QJsonValue, id);
    const MqttPayloads::Request request = MqttPayloads::parseRequest(payload);
    QCOMPARE(request.id, id);
    // Echoed as given in the response, a JSON null when there was none.
    const QJsonObject response =
        QJsonDocument::fromJson(MqttPayloads::response(request, CommandResult::of(request.error))).object();
    // The id key must be present even when its value is null.
    QVERIFY(response.contains(QStringLiteral("id")));
    QCOMPARE(response.value(QStringLiteral("id")), id);
}

// A success has status "ok" and no detail key. A failure has status "error", the detail, and the
// extra fields merged into the top level. Both carry code, text and the command name.
void TestMqttPayloads::response()
{
    const MqttPayloads::Request write = MqttPayloads::parseRequest(R"({"id":3,"command":"write","line":5,"on":true})");
    const QJsonObject ok = QJsonDocument::fromJson(MqttPayloads::response(write, CommandResult::of(0))).object();
    QCOMPARE(ok.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    QCOMPARE(ok.value(QStringLiteral("code")).toInt(-1), 0);
    QCOMPARE(ok.value(QStringLiteral("text")).toString(), QStringLiteral("Error Code(0):Success"));
    QCOMPARE(ok.value(QStringLiteral("command")).toString(), QStringLiteral("write"));
    QVERIFY(!ok.contains(QStringLiteral("detail")));

    const QJsonObject failed = QJsonDocument::fromJson(MqttPayloads::response(write, CommandResult::of(StatusLinkDown),
                                                                              QStringLiteral("why"),
                                                                              {{QStringLiteral("extra"), 1}}))
                                   .object();
    QCOMPARE(failed.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    QCOMPARE(failed.value(QStringLiteral("code")).toInt(), int(StatusLinkDown));
    QCOMPARE(failed.value(QStringLiteral("text")).toString(), QStringLiteral("Error Code(21):Not ready"));
    QCOMPARE(failed.value(QStringLiteral("detail")).toString(), QStringLiteral("why"));
    QCOMPARE(failed.value(QStringLiteral("extra")).toInt(), 1);
}

void TestMqttPayloads::report()
{
    HubEvent event;
    // Group 1 reports inputs 0x80000008 and outputs 0x1, against earlier words of 0x80000000 and
    // 0x3.
    event.report = makeCardReport(1234567890123, 200, 1, 0x8u | 0x80000000u, 0x1u);
    event.inputsBefore = 0x80000000u;
    event.outputsBefore = 0x3u;
    const QJsonObject object = QJsonDocument::fromJson(MqttPayloads::report(event)).object();
    // QJsonObject::keys() returns names in sorted order, so this checks the exact set of six keys.
    QCOMPARE(object.keys(), (QStringList{QStringLiteral("changed"), QStringLiteral("frame"), QStringLiteral("group"),
                                         QStringLiteral("inputs"), QStringLiteral("outputs"), QStringLiteral("time_us")}));
    // The microsecond time is read as a double, because 1234567890123 is beyond int.
    QCOMPARE(object.value(QStringLiteral("time_us")).toDouble(), 1234567890123.0);
    QCOMPARE(object.value(QStringLiteral("frame")).toInt(), 200);
    QCOMPARE(object.value(QStringLiteral("group")).toInt(), 1);
    // Whole words, the top bit too.
    QCOMPARE(object.value(QStringLiteral("inputs")).toDouble(), double(0x80000008u));
    QCOMPARE(object.value(QStringLiteral("outputs")).toDouble(), 1.0);
    // Lines of group 1 are 32 to 63.
    QCOMPARE(object.value(QStringLiteral("changed")).toArray(),
             (QJsonArray{QStringLiteral("in35"), QStringLiteral("out33")}));
}

void TestMqttPayloads::readResult()
{
    CardState state;
    state.linkUp = true;
    state.groups = 2;
    state.frame = 17;
    state.inputs[0] = 0x9;
    state.outputs[1] = 0x80000000u;
    // Group -1 asks for every group, here state.groups = 2.
    const QJsonObject all = MqttPayloads::readResult(state, -1);
    QCOMPARE(all.value(QStringLiteral("link")).toString(), QStringLiteral("up"));
    QCOMPARE(all.value(QStringLiteral("frame")).toInt(), 17);
    const QJsonArray groups = all.value(QStringLiteral("groups")).toArray();
    QCOMPARE(groups.size(), 2);
    // inputs[0] = 0x9 has bits 0 and 3 set, giving in0 and in3.
    QCOMPARE(groups[0].toObject().value(QStringLiteral("on")).toArray(),
             (QJsonArray{QStringLiteral("in0"), QStringLiteral("in3")}));
    QCOMPARE(groups[1].toObject().value(QStringLiteral("outputs")).toDouble(), double(0x80000000u));
    QCOMPARE(groups[1].toObject().value(QStringLiteral("on")).toArray(), QJsonArray{QStringLiteral("out63")});

    // Asking for one group returns a single entry, tagged with its group number.
    const QJsonArray one = MqttPayloads::readResult(state, 1).value(QStringLiteral("groups")).toArray();
    QCOMPARE(one.size(), 1);
    QCOMPARE(one[0].toObject().value(QStringLiteral("group")).toInt(), 1);
}

void TestMqttPayloads::infoResult()
{
    CardInfo info;
    info.name = QStringLiteral("press");
    info.unit = 4;
    info.location = {CardLocation::Transport::Net, QStringLiteral("127.0.0.1:8090")};
    CardState state;
    state.linkUp = false;
    state.cardType = 7;
    state.firmware = 12;
    state.pulsersBusy = 0x84;
    state.counters.reports = 10;
    state.counters.linkDrops = 2;
    // The address is the transport name, "net", joined to the location's text with ':'.
    const QJsonObject object = MqttPayloads::infoResult(info, state);
    QCOMPARE(object.value(QStringLiteral("name")).toString(), QStringLiteral("press"));
    QCOMPARE(object.value(QStringLiteral("address")).toString(), QStringLiteral("net:127.0.0.1:8090"));
    QCOMPARE(object.value(QStringLiteral("unit")).toInt(), 4);
    QCOMPARE(object.value(QStringLiteral("type_code")).toInt(), 7);
    // The type text for code 7 is only required to be non-empty.
    QVERIFY(!object.value(QStringLiteral("type")).toString().isEmpty());
    QCOMPARE(object.value(QStringLiteral("firmware")).toInt(), 12);
    QCOMPARE(object.value(QStringLiteral("link")).toString(), QStringLiteral("down"));
    // pulsersBusy 0x84 has bits 2 and 7 set, so ports 2 and 7 are listed as busy.
    QCOMPARE(object.value(QStringLiteral("pulsers_busy")).toArray(), (QJsonArray{2, 7}));
    QCOMPARE(object.value(QStringLiteral("reports")).toInt(), 10);
    QCOMPARE(object.value(QStringLiteral("link_drops")).toInt(), 2);
}

// Runs the test with a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(TestMqttPayloads)
#include "tst_mqttpayloads.moc"
