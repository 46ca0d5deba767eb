/*
 * Tests `answerRequest`, the pure function that turns one datagram plus a card identity into an
 * optional answer. Each row of `answers_data` fixes one datagram against the same card and port.
 * It states which of four outcomes follows, the exact reply bytes, and the four identity fields
 * afterwards. `answers` also feeds each reply back through the requester's parsers, so both sides
 * of the protocol must agree on the wording. `identityCarriesOver` chains requests, passing each
 * result's identity into the next call.
 */
#include "shared/discovery/discoveryprotocol.h"

#include <QtTest>

// The card's side of the discovery protocol without a socket: one datagram
// and the card's identity in, the reply and the identity after it out. Both
// the virtual board's responder and keldasim answer through this function.

using namespace DiscoveryProtocol;

namespace {

const QString Mac = QStringLiteral("02:DE:3A:5C:91:07");
// Mask and gateway share one value here, so the info reply repeats it in its third and fourth
// fields; the mask and gateway rows show which field each command writes.
const Identity Card{Mac, QStringLiteral("192.168.0.17"), QStringLiteral("255.255.255.0"),
                    QStringLiteral("255.255.255.0")};
// 40123 is the last field of the expected info reply built below.
constexpr quint16 CardPort = 40123; // not the protocol port: the query reply reports what it is given

// `answers` derives three checks from one value: Dropped means no answer, NotForMe means
// `addressed` is false, and Changed means `changed` is true.
enum class Outcome { Dropped,   // not a request: no answer at all
                     NotForMe,  // a set command naming another MAC
                     Answered,  // query, or a set command refused
                     Changed }; // a set command taken

} // namespace

// Needed so `addColumn<Outcome>` and `QFETCH` can hold the enum in the test data; without it the
// column does not compile.
Q_DECLARE_METATYPE(Outcome)

class TestCardAnswer : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QByteArray>("reply");
        // The identity after the request, as "mac ip mask gateway".
        QTest::addColumn<QString>("after");

        const QByteArray mac = Mac.toLatin1();
        const QByteArray info = "RESP:INFO;" + mac + ";192.168.0.17;255.255.255.0;255.255.255.0;40123";
        const QString same = QStringLiteral("02:DE:3A:5C:91:07 192.168.0.17 255.255.255.0 255.255.255.0");
        // Returns the `QTestData` reference so the row's values can be chained with <<.
        auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

        row("query") << QByteArray("CMD:GET_INFO;") << Outcome::Answered << info << same;
        row("query without ;") << QByteArray("CMD:GET_INFO") << Outcome::Answered << info << same;
        // A query ignores every field after the command, even bytes that are not valid text.
        row("query with fields that are not text") << QByteArray("CMD:GET_INFO;\xff;x") << Outcome::Answered << info
                                                   << same;
        // Command names are matched exactly: no case folding and no trimming of a trailing line
        // feed.
        row("query in lower case") << QByteArray("cmd:get_info;") << Outcome::Dropped << QByteArray() << same;
        row("query and a line feed") << QByteArray("CMD:GET_INFO\n") << Outcome::Dropped << QByteArray() << same;
        // A reply fed back to a card gets no answer, so one responder never answers another's
        // reply.
        row("a reply is no request") << QByteArray(info) << Outcome::Dropped << QByteArray() << same;
        row("empty datagram") << QByteArray() << Outcome::Dropped << QByteArray() << same;

        row("set ip") << "CMD:SET_IP;" + mac + ";10.1.2.3" << Outcome::Changed
                      << "RESP:SET_IP;" + mac + ";10.1.2.3;SUCCESS"
                      << "02:DE:3A:5C:91:07 10.1.2.3 255.255.255.0 255.255.255.0";
        // SET_IP accepts an empty value and stores it, which leaves two adjacent spaces in the
        // joined identity.
        row("set ip takes anything") << "CMD:SET_IP;" + mac + ";" << Outcome::Changed << "RESP:SET_IP;" + mac + ";;SUCCESS"
                                     << "02:DE:3A:5C:91:07  255.255.255.0 255.255.255.0";
        // Fields after the value are ignored and not echoed in the reply.
        row("set ip, fields after the value") << "CMD:SET_IP;" + mac + ";10.0.0.9;x;y" << Outcome::Changed
                                              << "RESP:SET_IP;" + mac + ";10.0.0.9;SUCCESS"
                                              << "02:DE:3A:5C:91:07 10.0.0.9 255.255.255.0 255.255.255.0";
        // A value that is not valid UTF-8 drops the whole request instead of refusing it.
        row("set ip, value not text") << "CMD:SET_IP;" + mac + ";\xc0\xae" << Outcome::Dropped << QByteArray() << same;
        // The new MAC is stored in the case it was sent, while the reply's MAC field still carries
        // the old one.
        row("set mac keeps the case, reply names the old one")
            << "CMD:SET_MAC;" + mac + ";02:de:00:00:00:01" << Outcome::Changed
            << "RESP:SET_MAC;" + mac + ";02:de:00:00:00:01;SUCCESS"
            << "02:de:00:00:00:01 192.168.0.17 255.255.255.0 255.255.255.0";
        row("set mac with dashes") << "CMD:SET_MAC;" + mac + ";02-DE-00-00-00-01" << Outcome::Answered
                                   << "RESP:SET_MAC;" + mac + ";02-DE-00-00-00-01;INVALID_FORMAT" << same;
        row("set mask") << "CMD:SET_SUBNETMASK;" + mac + ";255.255.0.0" << Outcome::Changed
                        << "RESP:SET_SUBNETMASK;" + mac + ";255.255.0.0;SUCCESS"
                        << "02:DE:3A:5C:91:07 192.168.0.17 255.255.0.0 255.255.255.0";
        row("set mask, IPv6") << "CMD:SET_SUBNETMASK;" + mac + ";ffff::" << Outcome::Answered
                              << "RESP:SET_SUBNETMASK;" + mac + ";ffff::;INVALID_FORMAT" << same;
        row("set gateway") << "CMD:SET_GATEWAY;" + mac + ";192.168.0.1" << Outcome::Changed
                           << "RESP:SET_GATEWAY;" + mac + ";192.168.0.1;SUCCESS"
                           << "02:DE:3A:5C:91:07 192.168.0.17 255.255.255.0 192.168.0.1";
        // Unlike SET_IP, SET_GATEWAY refuses an empty value.
        row("set gateway, empty") << "CMD:SET_GATEWAY;" + mac + ";" << Outcome::Answered
                                  << "RESP:SET_GATEWAY;" + mac + ";;INVALID_FORMAT" << same;
        // The explicit length of 9 keeps the NUL byte, so the value is not a clean IPv4 address
        // and is refused; the reply echoes it byte for byte.
        row("set gateway, NUL after the address")
            << "CMD:SET_GATEWAY;" + mac + ";" + QByteArray("10.0.0.1\0", 9) << Outcome::Answered
            << "RESP:SET_GATEWAY;" + mac + ";" + QByteArray("10.0.0.1\0", 9) + ";INVALID_FORMAT" << same;
        // Each of these rows still yields an answer, but an empty reply and an unchanged identity.
        row("another card's MAC") << QByteArray("CMD:SET_IP;02:DE:3A:5C:91:08;10.1.2.3") << Outcome::NotForMe
                                  << QByteArray() << same;
        // The MAC comparison is case-sensitive.
        row("MAC in another case") << QByteArray("CMD:SET_IP;02:de:3a:5c:91:07;10.1.2.3") << Outcome::NotForMe
                                   << QByteArray() << same;
        row("MAC missing") << QByteArray("CMD:SET_GATEWAY") << Outcome::NotForMe << QByteArray() << same;
        row("MAC and a NUL") << "CMD:SET_IP;" + mac + QByteArray("\0", 1) + ";10.1.2.3" << Outcome::NotForMe
                             << QByteArray() << same;
    }

    void answers()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(Outcome, outcome);
        QFETCH(QByteArray, reply);
        QFETCH(QString, after);

        // `Card` stays constant, so every row starts from the same identity.
        const std::optional<CardAnswer> answer = answerRequest(datagram, Card, CardPort);
        QCOMPARE(answer.has_value(), outcome != Outcome::Dropped);
        if (!answer)
            return;
        QCOMPARE(answer->addressed, outcome != Outcome::NotForMe);
        QCOMPARE(answer->changed, outcome == Outcome::Changed);
        QCOMPARE(answer->reply, reply);
        const Identity &id = answer->identity;
        // Joining with spaces compares all four fields in one step; an empty field shows as a
        // double space.
        QCOMPARE(QStringList({id.mac, id.ip, id.subnetMask, id.gateway}).join(QLatin1Char(' ')), after);

        // The requester reads the answer as the card meant it.
        if (answer->request.command == Command::GetInfo) {
            const auto seen = parseInfoReply(answer->reply);
            QVERIFY(seen);
            QCOMPARE(seen->mac, Card.mac);
            QCOMPARE(seen->gateway, Card.gateway);
        } else if (answer->addressed) {
            // The target MAC and value come from the parsed request, so the requester checks the
            // reply against what the card actually read.
            const auto result = setReplyResult(answer->reply, answer->request.command, toText(answer->request.targetMac),
                                               toText(answer->request.value));
            // Comparing with `changed` ties SUCCESS to true and INVALID_FORMAT to false.
            QCOMPARE(result, std::optional<bool>(answer->changed));
        }
    }

    // Requests in turn, each on the identity the one before left: after a
    // new MAC the old one no longer reaches the card, and the query reports
    // every change.
    void identityCarriesOver()
    {
        const QByteArray newMac = "02:DE:00:00:00:2A";
        const QByteArray steps[] = {"CMD:SET_MAC;" + Mac.toLatin1() + ";" + newMac,
                                    "CMD:SET_IP;" + Mac.toLatin1() + ";10.9.9.9",
                                    "CMD:SET_IP;" + newMac + ";10.7.7.7",
                                    "CMD:SET_GATEWAY;" + newMac + ";10.7.7.1"};
        // Step two still names the old MAC, so it is not addressed and leaves the identity as step
        // one set it.
        const bool changes[] = {true, false, true, true};
        Identity id = Card;
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            const auto answer = answerRequest(steps[i], id, CardPort);
            QVERIFY(answer);
            QCOMPARE(answer->changed, changes[i]);
            // The identity is carried over even when a step changed nothing.
            id = answer->identity;
        }
        const auto query = answerRequest("CMD:GET_INFO;", id, CardPort);
        QVERIFY(query);
        // New MAC, the IP from step three, the mask unchanged, the gateway from step four, and the
        // port passed in.
        QCOMPARE(query->reply, QByteArray("RESP:INFO;02:DE:00:00:00:2A;10.7.7.7;255.255.255.0;10.7.7.1;40123"));
    }
};

// Runs the tests under a `QCoreApplication`, with no GUI.
QTEST_GUILESS_MAIN(TestCardAnswer)
#include "tst_cardanswer.moc"
