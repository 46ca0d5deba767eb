/*
 * Drives the UDP configuration responder MCUDevice with a client socket on loopback. init starts a
 * fresh device on a free port with a known MAC, IP, mask and gateway. Each case sends text
 * datagrams and reads replies back in arrival order. Most checks follow a request with a GET_INFO
 * query: the INFO reply shows the configuration after the request, and a missing reply shows the
 * request went unanswered. The change callback, the getters and the captured log lines are
 * compared too, and the last cases cover stop and restart, a second device on a taken port and the
 * generated MAC format.
 */
#include "boardsim/net/mcudevice.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"

#include <QDateTime>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>

// The responder binds the any-address: this test runs only on a private,
// loopback-only network (ctest runs inside one).

namespace {

const QString Mac = QStringLiteral("02:DE:3A:5C:91:07");
const QString Ip = QStringLiteral("192.168.0.17");
const QString Mask = QStringLiteral("255.255.255.0");

// The expected GET_INFO answer: MAC, IP, mask, gateway and port after RESP:INFO, joined by
// semicolons.
QByteArray infoFor(const QString &mac, const QString &ip, const QString &mask, const QString &gateway, quint16 port)
{
    return QStringLiteral("RESP:INFO;%1;%2;%3;%4;%5").arg(mac, ip, mask, gateway).arg(port).toUtf8();
}

} // namespace

class TestMcuDevice : public QObject
{
    Q_OBJECT

    quint16 port = 0;
    std::unique_ptr<MCUDevice> device;
    std::unique_ptr<QUdpSocket> client;
    QStringList changes;

    void send(const QByteArray &datagram)
    {
        client->writeDatagram(datagram, QHostAddress::LocalHost, port);
    }

    // The next datagram that reaches the client, or a null array.
    QByteArray next()
    {
        // The responder lives in this thread: keep the event loop running.
        if (!QTest::qWaitFor([this] { return client->hasPendingDatagrams(); }, 5000))
            return QByteArray();
        return client->receiveDatagram().data();
    }

    QByteArray currentInfo()
    {
        send("CMD:GET_INFO;");
        return next();
    }

private slots:
    void init()
    {
        port = freeUdpPort();
        QVERIFY(port != 0);
        // The fourth argument becomes the gateway, here the same text as the mask. The IP given
        // here is superseded, because start(Ip) sets the address that INFO reports.
        device = std::make_unique<MCUDevice>(Mac, QStringLiteral("10.0.0.1"), Mask, Mask, port);
        changes.clear();
        // Records the MAC passed with each change notification; answersRequests expects exactly
        // one entry per SUCCESS reply.
        device->onConfigChanged = [this](const QString &mac) { changes << mac; };
        QVERIFY(device->start(Ip));
        client = std::make_unique<QUdpSocket>();
        // The client binds a system-chosen loopback port, so the device's replies come back to it
        // alone.
        QVERIFY(client->bind(QHostAddress(QHostAddress::LocalHost), 0));
    }

    void cleanup()
    {
        client.reset();
        device.reset();
    }

    void answersRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        // Empty: the responder stays silent.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("ipAfter");
        QTest::addColumn<QString>("macAfter");
        QTest::addColumn<QString>("maskAfter");
        QTest::addColumn<QString>("gatewayAfter");

        const QByteArray mac = Mac.toLatin1();
        // The expected state after the request defaults to the unchanged configuration, including
        // a gateway equal to Mask as set in init.
        auto add = [&](const char *name, const QByteArray &request, const QByteArray &reply, QString ip = Ip,
                       QString newMac = Mac, QString mask = Mask, QString gateway = Mask) {
            QTest::newRow(name) << request << reply << ip << newMac << mask << gateway;
        };
        // answersRequests replaces a reply of exactly INFO with the device's expected INFO text
        // before comparing.
        const QByteArray info = "INFO";

        // Keyword matching is exact and case-sensitive. The trailing semicolon and any further
        // fields are optional, but any change of case, added whitespace or a shortened keyword
        // gets no answer.
        add("query", "CMD:GET_INFO;", info);
        add("query without trailing ;", "CMD:GET_INFO", info);
        add("query with further fields", "CMD:GET_INFO;x;y;", info);
        add("query in lower case", "cmd:get_info;", "");
        add("query with line feed", "CMD:GET_INFO\n", "");
        add("query with line feed before ;", "CMD:GET_INFO\n;", "");
        add("query with space", "CMD:GET_INFO ;", "");
        add("query with leading space", " CMD:GET_INFO;", "");
        add("unknown keyword", "CMD:REBOOT;" + mac, "");
        add("reply keyword", "RESP:INFO;" + mac, "");
        add("empty datagram", "", "");
        add("only separators", ";;;;", "");
        add("keyword prefix", "CMD:GET_INF", "");

        // SET_IP takes the MAC in the second field and accepts any value unchecked. A missing
        // value is stored as empty, and extra fields are ignored.
        add("set ip", "CMD:SET_IP;" + mac + ";10.1.2.3", "RESP:SET_IP;" + mac + ";10.1.2.3;SUCCESS",
            QStringLiteral("10.1.2.3"));
        add("set ip unchecked", "CMD:SET_IP;" + mac + ";not an address",
            "RESP:SET_IP;" + mac + ";not an address;SUCCESS", QStringLiteral("not an address"));
        add("set ip empty", "CMD:SET_IP;" + mac + ";", "RESP:SET_IP;" + mac + ";;SUCCESS", QString());
        add("set ip value missing", "CMD:SET_IP;" + mac, "RESP:SET_IP;" + mac + ";;SUCCESS", QString());
        add("set ip extra fields", "CMD:SET_IP;" + mac + ";10.0.0.9;junk;", "RESP:SET_IP;" + mac + ";10.0.0.9;SUCCESS",
            QStringLiteral("10.0.0.9"));
        // A MAC in the wrong case, another device's MAC, or an empty, missing or space-padded MAC
        // gets no reply at all rather than an error.
        add("set ip mac in lower case", "CMD:SET_IP;02:de:3a:5c:91:07;10.1.2.3", "");
        add("set ip other device", "CMD:SET_IP;02:DE:3A:5C:91:08;10.1.2.3", "");
        add("set ip mac missing", "CMD:SET_IP", "");
        add("set ip mac empty", "CMD:SET_IP;;10.1.2.3", "");
        add("set ip keyword lower case", "cmd:set_ip;" + mac + ";10.1.2.3", "");
        add("set ip mac with space", "CMD:SET_IP; " + mac + ";10.1.2.3", "");

        // SET_MAC needs six colon-separated hex pairs, in either case, and stores the new MAC as
        // given. A malformed value is echoed with INVALID_FORMAT and nothing changes.
        add("set mac", "CMD:SET_MAC;" + mac + ";02:DE:00:00:00:01", "RESP:SET_MAC;" + mac + ";02:DE:00:00:00:01;SUCCESS",
            Ip, QStringLiteral("02:DE:00:00:00:01"));
        add("set mac lower case", "CMD:SET_MAC;" + mac + ";02:de:00:00:00:01",
            "RESP:SET_MAC;" + mac + ";02:de:00:00:00:01;SUCCESS", Ip, QStringLiteral("02:de:00:00:00:01"));
        add("set mac dashes", "CMD:SET_MAC;" + mac + ";02-DE-00-00-00-01",
            "RESP:SET_MAC;" + mac + ";02-DE-00-00-00-01;INVALID_FORMAT");
        add("set mac short", "CMD:SET_MAC;" + mac + ";02:DE:00:00:00:1", "RESP:SET_MAC;" + mac + ";02:DE:00:00:00:1;INVALID_FORMAT");
        add("set mac long", "CMD:SET_MAC;" + mac + ";02:DE:00:00:00:011",
            "RESP:SET_MAC;" + mac + ";02:DE:00:00:00:011;INVALID_FORMAT");
        add("set mac not hex", "CMD:SET_MAC;" + mac + ";02:DE:00:00:0G:01",
            "RESP:SET_MAC;" + mac + ";02:DE:00:00:0G:01;INVALID_FORMAT");
        add("set mac colon shifted", "CMD:SET_MAC;" + mac + ";02D:E0:00:00:00:1",
            "RESP:SET_MAC;" + mac + ";02D:E0:00:00:00:1;INVALID_FORMAT");
        add("set mac empty", "CMD:SET_MAC;" + mac + ";", "RESP:SET_MAC;" + mac + ";;INVALID_FORMAT");

        // Gateway and mask must be dotted IPv4 text. Subnet membership and mask contiguity are not
        // checked, while IPv6 forms and out-of-range octets fail.
        add("set gateway", "CMD:SET_GATEWAY;" + mac + ";192.168.0.1", "RESP:SET_GATEWAY;" + mac + ";192.168.0.1;SUCCESS",
            Ip, Mac, Mask, QStringLiteral("192.168.0.1"));
        add("set gateway outside subnet", "CMD:SET_GATEWAY;" + mac + ";8.8.8.8",
            "RESP:SET_GATEWAY;" + mac + ";8.8.8.8;SUCCESS", Ip, Mac, Mask, QStringLiteral("8.8.8.8"));
        add("set gateway ipv6", "CMD:SET_GATEWAY;" + mac + ";fe80::1", "RESP:SET_GATEWAY;" + mac + ";fe80::1;INVALID_FORMAT");
        add("set gateway mapped ipv6", "CMD:SET_GATEWAY;" + mac + ";::ffff:10.0.0.1",
            "RESP:SET_GATEWAY;" + mac + ";::ffff:10.0.0.1;INVALID_FORMAT");
        add("set gateway empty", "CMD:SET_GATEWAY;" + mac + ";", "RESP:SET_GATEWAY;" + mac + ";;INVALID_FORMAT");
        add("set gateway out of range", "CMD:SET_GATEWAY;" + mac + ";192.168.0.256",
            "RESP:SET_GATEWAY;" + mac + ";192.168.0.256;INVALID_FORMAT");
        add("set gateway words", "CMD:SET_GATEWAY;" + mac + ";gateway", "RESP:SET_GATEWAY;" + mac + ";gateway;INVALID_FORMAT");

        add("set mask", "CMD:SET_SUBNETMASK;" + mac + ";255.255.0.0",
            "RESP:SET_SUBNETMASK;" + mac + ";255.255.0.0;SUCCESS", Ip, Mac, QStringLiteral("255.255.0.0"));
        add("set mask not contiguous", "CMD:SET_SUBNETMASK;" + mac + ";255.0.255.0",
            "RESP:SET_SUBNETMASK;" + mac + ";255.0.255.0;SUCCESS", Ip, Mac, QStringLiteral("255.0.255.0"));
        add("set mask ipv6", "CMD:SET_SUBNETMASK;" + mac + ";ffff::", "RESP:SET_SUBNETMASK;" + mac + ";ffff::;INVALID_FORMAT");
        add("set mask empty", "CMD:SET_SUBNETMASK;" + mac + ";", "RESP:SET_SUBNETMASK;" + mac + ";;INVALID_FORMAT");
        add("set mask other device", "CMD:SET_SUBNETMASK;02:DE:3A:5C:91:00;255.255.0.0", "");

        // Bad input never changes state.
        add("not utf-8 value", "CMD:SET_IP;" + mac + ";\xff\xfe\x80", "");
        add("not utf-8 keyword", "CMD:\xc0\xafGET_INFO;", "");
        // Invalid bytes in a field the command reads silence it, while a query with an invalid
        // tail is still answered.
        add("query with a tail that is not utf-8", "CMD:GET_INFO;\xff\xfe", "INFO");
        add("overlong utf-8", "CMD:SET_IP;" + mac + ";\xc0\xae", "");
        add("nul bytes", QByteArray("CMD:GET_INFO\0;", 14), "");
        add("mac followed by nul", "CMD:SET_IP;" + mac + QByteArray("\0x", 2) + ";10.1.2.3", "");
        // A nul inside a value is kept: the gateway then fails validation, and the IP is stored
        // with its nul and trailing text.
        add("gateway followed by nul", "CMD:SET_GATEWAY;" + mac + ";" + QByteArray("192.168.0.1\0", 12),
            "RESP:SET_GATEWAY;" + mac + ";" + QByteArray("192.168.0.1\0", 12) + ";INVALID_FORMAT");
        add("ip with nul", "CMD:SET_IP;" + mac + ";" + QByteArray("10.0.0.1\0zz", 11),
            "RESP:SET_IP;" + mac + ";" + QByteArray("10.0.0.1\0zz", 11) + ";SUCCESS", QString::fromUtf8("10.0.0.1\0zz", 11));
        // 65507 bytes is the largest UDP payload over IPv4.
        add("64 KiB garbage", QByteArray(65507, 'x'), "");
        add("64 KiB set for another device", "CMD:SET_IP;02:DE:00:00:00:00;" + QByteArray(65000, '1'), "");
        add("64 KiB mac field", "CMD:SET_MAC;" + QByteArray(65000, 'A'), "");
        add("64 KiB query", "CMD:GET_INFO;" + QByteArray(65000, ';'), info);
        add("64 KiB invalid gateway", "CMD:SET_GATEWAY;" + mac + ";" + QByteArray(65000, '9'),
            "RESP:SET_GATEWAY;" + mac + ";" + QByteArray(65000, '9') + ";INVALID_FORMAT");
    }

    void answersRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(QString, ipAfter);
        QFETCH(QString, macAfter);
        QFETCH(QString, maskAfter);
        QFETCH(QString, gatewayAfter);

        const QByteArray infoBefore = infoFor(Mac, Ip, Mask, Mask, port);
        if (reply == "INFO")
            reply = infoBefore;

        LogCapture log;
        send(request);
        // UDP on loopback keeps the order: whatever comes before the answer to
        // this query is the answer to the request.
        send("CMD:GET_INFO;");
        // With no reply expected, the first datagram is the query's answer, which shows the
        // request was silent and changed nothing.
        const QByteArray first = next();
        if (!reply.isEmpty()) {
            QCOMPARE(first, reply);
            // The INFO that follows a reply shows the configuration the request left behind; it is
            // the only place this test checks the mask.
            QCOMPARE(next(), infoFor(macAfter, ipAfter, maskAfter, gatewayAfter, port));
        } else {
            QCOMPARE(first, infoBefore);
        }
        // Every reply ending in SUCCESS, and only those, must have fired the change callback once,
        // with the MAC in force afterwards.
        const bool changed = reply.endsWith(";SUCCESS");
        QCOMPARE(changes, changed ? QStringList{macAfter} : QStringList{});
        QCOMPARE(device->macAddress(), macAfter);
        QCOMPARE(device->ipAddress(), ipAfter);
        QCOMPARE(device->gateway(), gatewayAfter);
        QVERIFY(!client->hasPendingDatagrams());

        // "Recv:" for each datagram with a known keyword, whether answered or not.
        const bool known = QRegularExpression(QStringLiteral("^CMD:(GET_INFO|SET_IP|SET_MAC|SET_SUBNETMASK|SET_GATEWAY)(;|\\z)"))
                               .match(QString::fromLatin1(request.constData(), request.size()))
                               .hasMatch()
                           && (request.startsWith("CMD:GET_INFO;") || (!request.contains('\xff') && !request.contains('\xc0')));
        const int receivedLines = log.lines().filter(QRegularExpression(QStringLiteral("^Recv: "))).size();
        // The trailing query always logs one Recv line, and a known request logs another.
        QCOMPARE(receivedLines, known ? 2 : 1);
        const bool ascii = std::all_of(request.cbegin(), request.cend(), [](char c) { return c > 0; });
        // The exact quoted text is checked only for short requests whose bytes are all positive
        // chars, and so contain no nul.
        if (known && request.size() < 100 && ascii)
            QVERIFY(log.lines().contains(QStringLiteral("Recv: \"%1\"").arg(QString::fromLatin1(request))));
    }

    void newMacTakesOverAddressing()
    {
        const QString newMac = QStringLiteral("02:de:00:00:00:01");
        send("CMD:SET_MAC;" + Mac.toLatin1() + ";" + newMac.toLatin1());
        QCOMPARE(next(), "RESP:SET_MAC;" + Mac.toLatin1() + ";" + newMac.toLatin1() + ";SUCCESS");
        QCOMPARE(changes, QStringList{newMac});
        QCOMPARE(device->macAddress(), newMac);
        // The old MAC no longer reaches the device, the new one does.
        send("CMD:SET_IP;" + Mac.toLatin1() + ";10.9.9.9");
        send("CMD:SET_IP;" + newMac.toLatin1() + ";10.8.8.8");
        QCOMPARE(next(), "RESP:SET_IP;" + newMac.toLatin1() + ";10.8.8.8;SUCCESS");
        QCOMPARE(currentInfo(), infoFor(newMac, QStringLiteral("10.8.8.8"), Mask, Mask, port));
        // Each successful change notifies with the current MAC, here the new one both times.
        QCOMPARE(changes, (QStringList{newMac, newMac}));
    }

    void reopenReportsTheNewAddressAndTheSameMac()
    {
        device->stop();
        QVERIFY(!device->isRunning());
        // A second stop leaves the device stopped, and start then binds again, reporting the new
        // IP while the MAC stays.
        device->stop();
        QVERIFY(device->start(QStringLiteral("127.0.0.1")));
        QVERIFY(device->isRunning());
        QCOMPARE(currentInfo(), infoFor(Mac, QStringLiteral("127.0.0.1"), Mask, Mask, port));
    }

    void silentWhileStopped()
    {
        device->stop();
        // The port is free again: nobody answers, and a new socket can take it.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::Any, port));
        other.close();
        send("CMD:GET_INFO;");
        // 300 ms lets any reply arrive before checking that none did.
        QTest::qWait(300);
        QVERIFY(!client->hasPendingDatagrams());
    }

    void logsTheStart()
    {
        device->stop();
        LogCapture log;
        QVERIFY(device->start(Ip));
        // Starting logs exactly one line, naming the MAC, IP and port.
        QCOMPARE(log.lines(), QStringList{QStringLiteral("MCU device started. MAC: \"%1\" IP: \"%2\" Port: %3")
                                              .arg(Mac, Ip)
                                              .arg(port)});
    }

    void secondResponderOnTheSamePortFails()
    {
        MCUDevice second(QStringLiteral("02:DE:00:00:00:02"), Ip, Mask, Mask, port);
        LogCapture log;
        // The port is held by the device from init, so binding fails and the error is logged in
        // this exact form.
        QVERIFY(!second.start(Ip));
        QVERIFY(!second.isRunning());
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("Error starting MCU device: Failed to bind socket to port %1").arg(port)});
        // The first one still answers, alone.
        QCOMPARE(currentInfo(), infoFor(Mac, Ip, Mask, Mask, port));
        QTest::qWait(300);
        // No second answer arrives, so the device that failed to bind does not respond.
        QVERIFY(!client->hasPendingDatagrams());
        // Once the port is free the unbound socket binds on the next start.
        device->stop();
        QVERIFY(second.start(QStringLiteral("127.0.0.1")));
        QCOMPARE(currentInfo(), infoFor(QStringLiteral("02:DE:00:00:00:02"), QStringLiteral("127.0.0.1"), Mask, Mask, port));
    }

    void stopFromTheChangeNotification()
    {
        // Stopping the device from inside its own change callback must not prevent the SUCCESS
        // reply or a later start.
        device->onConfigChanged = [this](const QString &) { device->stop(); };
        send("CMD:SET_IP;" + Mac.toLatin1() + ";10.1.1.1");
        QCOMPARE(next(), "RESP:SET_IP;" + Mac.toLatin1() + ";10.1.1.1;SUCCESS");
        QTRY_VERIFY(!device->isRunning());
        QVERIFY(device->start(Ip));
        QCOMPARE(currentInfo(), infoFor(Mac, Ip, Mask, Mask, port));
    }

    void constructorDefaults()
    {
        MCUDevice defaults(QString(), QString(), QString(), QString(), freeUdpPort());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$")).match(defaults.macAddress()).hasMatch());
        QCOMPARE(defaults.ipAddress(), QStringLiteral("192.168.1.100"));
        QCOMPARE(defaults.gateway(), QString());
        QVERIFY(!defaults.isRunning());
        QVERIFY(!defaults.onConfigChanged);
    }

    void macAddressFormat()
    {
        const QRegularExpression form(QStringLiteral("^02:DE:([0-9A-F]{2}):([0-9A-F]{2}):([0-9A-F]{2}):([0-9A-F]{2})$"));
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            const QString mac = generateMacAddress();
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            const auto match = form.match(mac);
            QVERIFY2(match.hasMatch(), qPrintable(mac));
            // Octets 4 and 6 give the high and low bytes of the low 16 bits of the millisecond
            // clock, so a clock ending in 0x1234 yields octets 12 and 34. The value must match
            // some millisecond between the two clock reads.
            const int clock = match.captured(2).toInt(nullptr, 16) << 8 | match.captured(4).toInt(nullptr, 16);
            bool fromClock = false;
            for (qint64 ms = before; ms <= after; ++ms)
                fromClock = fromClock || int(ms & 0xFFFF) == clock;
            QVERIFY2(fromClock, qPrintable(mac));
            seen.insert(match.captured(1) + match.captured(3));
        }
        // Octets 3 and 5 are random: 50 draws of 16 bits almost never repeat much.
        QVERIFY(seen.size() > 40);
    }
};

QTEST_GUILESS_MAIN(TestMcuDevice)
#include "tst_mcudevice.moc"
