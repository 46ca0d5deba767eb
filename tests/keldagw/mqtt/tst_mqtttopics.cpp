/*
 * Checks the MQTT side of the gateway: the topic builders, the parser that picks set and request
 * commands out of incoming topics, the checks on base topics and card names, and the discovery
 * configs built for each card line. Data-driven slots pair a _data table with a slot that fetches
 * one row and compares. The parse, checkBase, checkCardName and objectId cases run from such
 * tables. The slots share no state, so each one runs on its own.
 */
#include "gateway/mqtt/mqttdiscovery.h"
#include "gateway/mqtt/mqtttopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestMqttTopics : public QObject
{
    Q_OBJECT

private slots:
    void topics();
    void parse_data();
    void parse();
    void checkBase_data();
    void checkBase();
    void checkCardName_data();
    void checkCardName();
    void objectId_data();
    void objectId();
    void discovery();
    void discoveryIdsOfTwoGateways();
};

// Builds every topic kind for a two-level base and card "press". Inputs and outputs differ only in
// the in/out level, and set adds a level after the line number. setFilter puts the MQTT
// single-level wildcard + where the line goes, so one subscription covers every output line of the
// card.
void TestMqttTopics::topics()
{
    const QString base = QStringLiteral("kelda/hall2");
    const QString card = QStringLiteral("press");
    QCOMPARE(MqttTopics::gatewayAvailability(base), QByteArray("kelda/hall2/availability"));
    QCOMPARE(MqttTopics::cardAvailability(base, card), QByteArray("kelda/hall2/press/availability"));
    QCOMPARE(MqttTopics::line(base, card, false, 3), QByteArray("kelda/hall2/press/in/3"));
    QCOMPARE(MqttTopics::line(base, card, true, 63), QByteArray("kelda/hall2/press/out/63"));
    QCOMPARE(MqttTopics::report(base, card), QByteArray("kelda/hall2/press/report"));
    QCOMPARE(MqttTopics::set(base, card, 5), QByteArray("kelda/hall2/press/out/5/set"));
    QCOMPARE(MqttTopics::setFilter(base, card), QByteArray("kelda/hall2/press/out/+/set"));
    QCOMPARE(MqttTopics::request(base, card), QByteArray("kelda/hall2/press/request"));
    QCOMPARE(MqttTopics::response(base, card), QByteArray("kelda/hall2/press/response"));
    // Names are UTF-8 in topics.
    QCOMPARE(MqttTopics::report(QStringLiteral("k"), QStringLiteral("Presse\u00e4")), QByteArray("k/Presse\xc3\xa4/report"));
}

void TestMqttTopics::parse_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("line");
    // The kinds are stored as int, so the column is a plain int and the enum needs no metatype
    // registration for QTest.
    const int none = int(MqttTopics::Incoming::Kind::None);
    const int set = int(MqttTopics::Incoming::Kind::Set);
    const int request = int(MqttTopics::Incoming::Kind::Request);
    const QString kelda = QStringLiteral("kelda");
    QTest::newRow("set") << kelda << QByteArray("kelda/card0/out/5/set") << set << "card0"
                         << "5";
    // The line level is returned as text and not checked as a number: "x7" still yields Set with
    // line "x7".
    QTest::newRow("set, line unchecked") << kelda << QByteArray("kelda/card0/out/x7/set") << set << "card0"
                                         << "x7";
    QTest::newRow("request") << kelda << QByteArray("kelda/card3/request") << request << "card3"
                             << "";
    // The card is the level that follows the whole base, however many levels the base has.
    QTest::newRow("base of two levels") << QStringLiteral("kelda/hall2") << QByteArray("kelda/hall2/c/request")
                                        << request << "c"
                                        << "";
    // "keldax" starts with the same characters as "kelda" but is a different level. A check that
    // only compared characters would take it for the base.
    QTest::newRow("other base") << kelda << QByteArray("keldax/card0/request") << none << ""
                                << "";
    // Matching only the first level of a two-level base is not enough.
    QTest::newRow("base's first level only") << QStringLiteral("kelda/hall2") << QByteArray("kelda/c/request") << none
                                             << ""
                                             << "";
    // A state topic without the trailing set level is not a command.
    QTest::newRow("state topic") << kelda << QByteArray("kelda/card0/out/5") << none << ""
                                 << "";
    // Only output lines take set commands.
    QTest::newRow("set of an input") << kelda << QByteArray("kelda/card0/in/5/set") << none << ""
                                     << "";
    // A topic must end at set. One more level gives None.
    QTest::newRow("level beyond set") << kelda << QByteArray("kelda/card0/out/5/set/x") << none << ""
                                      << "";
    // Only set and request are recognized, so a response topic gives None.
    QTest::newRow("response") << kelda << QByteArray("kelda/card0/response") << none << ""
                              << "";
    // An empty level where the card should be gives no card and so None.
    QTest::newRow("empty card") << kelda << QByteArray("kelda//request") << none << ""
                                << "";
}

void TestMqttTopics::parse()
{
    QFETCH(QString, base);
    QFETCH(QByteArray, topic);
    QFETCH(int, kind);
    QFETCH(QString, card);
    QFETCH(QString, line);
    const MqttTopics::Incoming incoming = MqttTopics::parse(base, topic);
    QCOMPARE(int(incoming.kind), kind);
    // Card and line are checked only for recognized kinds. For None rows the expected values are
    // empty and not compared.
    if (kind != int(MqttTopics::Incoming::Kind::None)) {
        QCOMPARE(incoming.card, card);
        QCOMPARE(incoming.line, line);
    }
}

// A usable base gives an empty message. The rows cover the MQTT wildcards + and #, a leading $,
// empty levels from leading, trailing or doubled slashes, an embedded NUL, and the length limit.
void TestMqttTopics::checkBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("usable");
    QTest::newRow("kelda") << QStringLiteral("kelda") << true;
    QTest::newRow("two levels") << QStringLiteral("kelda/hall2") << true;
    QTest::newRow("spaces and UTF-8") << QStringLiteral("Halle \u00e4/2") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("plus") << QStringLiteral("kelda/+") << false;
    QTest::newRow("hash") << QStringLiteral("kelda/#") << false;
    QTest::newRow("dollar") << QStringLiteral("$SYS/kelda") << false;
    QTest::newRow("leading slash") << QStringLiteral("/kelda") << false;
    QTest::newRow("trailing slash") << QStringLiteral("kelda/") << false;
    QTest::newRow("empty level") << QStringLiteral("kelda//hall2") << false;
    QTest::newRow("NUL") << QStringLiteral("kel") + QChar(0) + QStringLiteral("da") << false;
    // 1024 'k' characters are also 1024 UTF-8 bytes, so the limit lies between 1024 and 1025
    // bytes.
    QTest::newRow("1024 bytes") << QString(1024, QLatin1Char('k')) << true;
    QTest::newRow("1025 bytes") << QString(1025, QLatin1Char('k')) << false;
}

void TestMqttTopics::checkBase()
{
    QFETCH(QString, base);
    QFETCH(bool, usable);
    QCOMPARE(MqttTopics::checkBase(base).isEmpty(), usable);
}

// A card name is a single topic level, so a slash or a wildcard is refused. A $ that is not at the
// start is accepted.
void TestMqttTopics::checkCardName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usable");
    QTest::newRow("card0") << QStringLiteral("card0") << true;
    QTest::newRow("spaces") << QStringLiteral("press 2") << true;
    QTest::newRow("dollar inside") << QStringLiteral("a$b") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("slash") << QStringLiteral("hall/press") << false;
    QTest::newRow("plus") << QStringLiteral("a+b") << false;
    QTest::newRow("hash") << QStringLiteral("#1") << false;
}

void TestMqttTopics::checkCardName()
{
    QFETCH(QString, name);
    QFETCH(bool, usable);
    QCOMPARE(MqttTopics::checkCardName(name).isEmpty(), usable);
}

void TestMqttTopics::objectId_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("start"); // the id begins so; a hash may follow
    QTest::newRow("plain") << QStringLiteral("card_0-A") << QStringLiteral("card_0-A");
    QTest::newRow("slash") << QStringLiteral("kelda/hall2") << QStringLiteral("kelda_hall2_");
    QTest::newRow("space and umlaut") << QStringLiteral("Pr\u00e4sse 1") << QStringLiteral("Pr_sse_1_");
    // Empty text still gives at least "_", so the id always matches the one-or-more pattern below.
    QTest::newRow("empty") << QString() << QStringLiteral("_");
}

void TestMqttTopics::objectId()
{
    QFETCH(QString, text);
    QFETCH(QString, start);
    const QString id = MqttDiscovery::objectId(text);
    QVERIFY2(id.startsWith(start), qPrintable(id));
    QVERIFY2(QRegularExpression(QStringLiteral("^[a-zA-Z0-9_-]+$")).match(id).hasMatch(), qPrintable(id));
    // The id equals the text exactly when no character had to change. Here that is only the
    // "plain" row. Every changed text gets more after its start, so it differs from both its text
    // and its start.
    QCOMPARE(id == text, start == text);
    // Names that differ only in a replaced character keep ids of their own.
    QVERIFY(MqttDiscovery::objectId(QStringLiteral("a.b")) != MqttDiscovery::objectId(QStringLiteral("a_b")));
    QVERIFY(MqttDiscovery::objectId(QStringLiteral("a.b")) != MqttDiscovery::objectId(QStringLiteral("a b")));
}

// With groups set to 2 the card yields 128 configs. Each topic names binary_sensor for an input
// line or switch for an output line, and the payload is checked field by field against that line.
void TestMqttTopics::discovery()
{
    CardInfo info;
    info.name = QStringLiteral("card1");
    CardState state;
    state.groups = 2;
    state.cardType = 7;
    state.firmware = 12;
    const QVector<MqttDiscovery::Config> configs =
        MqttDiscovery::cardConfigs(QStringLiteral("homeassistant"), QStringLiteral("kelda"), info, state, 1);
    QCOMPARE(configs.size(), 2 * 64);
    QSet<QString> uniqueIds;
    // Captures the component (which tells input from output) and the object id, which must equal
    // the payload's unique_id.
    const QRegularExpression topicForm(QStringLiteral("^homeassistant/(binary_sensor|switch)/([a-zA-Z0-9_-]+)/config$"));
    for (const MqttDiscovery::Config &config : configs) {
        const auto match = topicForm.match(QString::fromUtf8(config.topic));
        QVERIFY2(match.hasMatch(), config.topic.constData());
        QJsonParseError error;
        const QJsonObject c = QJsonDocument::fromJson(config.payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const bool output = match.captured(1) == QLatin1String("switch");
        const QString name = c.value(QStringLiteral("name")).toString();
        // The line number is read after the 3-letter "out" or 2-letter "in" prefix, e.g. "out17"
        // gives 17. The next compare rebuilds the name so that any extra text fails.
        const int line = name.mid(output ? 3 : 2).toInt();
        QCOMPARE(name, QStringLiteral("%1%2").arg(output ? "out" : "in").arg(line));
        QCOMPARE(c.value(QStringLiteral("unique_id")).toString(), match.captured(2));
        uniqueIds.insert(match.captured(2));
        QCOMPARE(c.value(QStringLiteral("state_topic")).toString(),
                 QStringLiteral("kelda/card1/%1/%2").arg(output ? "out" : "in").arg(line));
        QCOMPARE(c.value(QStringLiteral("payload_on")).toString(), QStringLiteral("ON"));
        QCOMPARE(c.value(QStringLiteral("payload_off")).toString(), QStringLiteral("OFF"));
        QCOMPARE(c.value(QStringLiteral("qos")).toInt(), 1);
        const QJsonArray availability = c.value(QStringLiteral("availability")).toArray();
        // Two availability entries, gateway first and then card. With availability_mode "all",
        // both must be online for the entity to count as available.
        QCOMPARE(availability.size(), 2);
        QCOMPARE(availability[0].toObject().value(QStringLiteral("topic")).toString(), QStringLiteral("kelda/availability"));
        QCOMPARE(availability[1].toObject().value(QStringLiteral("topic")).toString(),
                 QStringLiteral("kelda/card1/availability"));
        for (const QJsonValue &a : availability) {
            QCOMPARE(a.toObject().value(QStringLiteral("payload_available")).toString(), QStringLiteral("online"));
            QCOMPARE(a.toObject().value(QStringLiteral("payload_not_available")).toString(), QStringLiteral("offline"));
        }
        QCOMPARE(c.value(QStringLiteral("availability_mode")).toString(), QStringLiteral("all"));
        const QJsonObject device = c.value(QStringLiteral("device")).toObject();
        // The device identifier joins base and card name with an underscore, and the firmware
        // number 12 is sent as the string "12".
        QCOMPARE(device.value(QStringLiteral("identifiers")).toArray(), QJsonArray{QStringLiteral("kelda_card1")});
        QCOMPARE(device.value(QStringLiteral("name")).toString(), QStringLiteral("card1"));
        QCOMPARE(device.value(QStringLiteral("sw_version")).toString(), QStringLiteral("12"));
        QVERIFY(!c.value(QStringLiteral("origin")).toObject().value(QStringLiteral("name")).toString().isEmpty());
        if (output) {
            QCOMPARE(c.value(QStringLiteral("command_topic")).toString(), QStringLiteral("kelda/card1/out/%1/set").arg(line));
            QCOMPARE(c.value(QStringLiteral("state_on")).toString(), QStringLiteral("ON"));
            QCOMPARE(c.value(QStringLiteral("state_off")).toString(), QStringLiteral("OFF"));
            // toBool defaults to true here, so a missing optimistic key fails just like an
            // explicit true.
            QCOMPARE(c.value(QStringLiteral("optimistic")).toBool(true), false);
        } else {
            QVERIFY(!c.contains(QStringLiteral("command_topic")));
        }
    }
    // As many distinct ids as configs means no unique_id repeats within the card.
    QCOMPARE(uniqueIds.size(), configs.size());
}

// Two gateways serve a card with the same name under different bases. All ids must be distinct,
// which holds only if the base takes part in each id.
void TestMqttTopics::discoveryIdsOfTwoGateways()
{
    CardInfo info;
    info.name = QStringLiteral("card0");
    CardState state;
    QSet<QString> ids;
    for (const QString &base : {QStringLiteral("kelda/hall1"), QStringLiteral("kelda/hall2")}) {
        const auto configs = MqttDiscovery::cardConfigs(QStringLiteral("ha"), base, info, state, 0);
        for (const auto &config : configs)
            ids.insert(QJsonDocument::fromJson(config.payload).object().value(QStringLiteral("unique_id")).toString());
    }
    // Expects 2 * 2 * 32 distinct ids, summed over both bases, from a default CardState.
    QCOMPARE(ids.size(), 2 * 2 * 32);
}

QTEST_GUILESS_MAIN(TestMqttTopics)
#include "tst_mqtttopics.moc"
