#include "boardsim/net/mcudevice.h"
#include "shared/discovery/devicemanager.h"
#include "shared/discovery/discoveryprotocol.h"
#include "tests/support/fakecards.h"
#include "tests/support/logcapture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

// The manager binds the any-address: this test runs only on a private,
// loopback-only network (ctest runs inside one). Every request goes to a
// card on 127.0.0.1.

namespace {

const QString MacA = QStringLiteral("02:DE:00:00:00:0A");
const QString MacB = QStringLiteral("02:DE:00:00:00:0B");
const QString MacC = QStringLiteral("02:DE:00:00:00:0C");

QByteArray info(const QString &mac, const QString &ip, const QString &mask = QStringLiteral("255.255.255.0"),
                const QString &gateway = QStringLiteral("10.0.0.254"))
{
    return QStringLiteral("RESP:INFO;%1;%2;%3;%4;23456").arg(mac, ip, mask, gateway).toUtf8();
}

using Reply = FakeCards::Reply;

// Answers the query with the given replies, and every set command with the
// reply builder's answer.
FakeCards::Script cardScript(QList<QByteArray> infoReplies,
                             std::function<QList<Reply>(const QByteArray &)> onSet = nullptr)
{
    return [infoReplies, onSet](const QByteArray &request) {
        QList<Reply> replies;
        if (request == DiscoveryProtocol::queryRequest()) {
            for (const QByteArray &reply : infoReplies)
                replies << Reply{0, reply};
        } else if (onSet) {
            replies = onSet(request);
        }
        return replies;
    };
}

// The reply a card gives to a set command: the command's fields echoed with
// the given result.
QByteArray echo(const QByteArray &request, const QByteArray &result)
{
    QList<QByteArray> fields = request.split(';');
    fields[0].replace("CMD:", "RESP:");
    fields.append(result);
    return fields.join(';');
}

QStringList macsOf(const QList<DeviceInfo> &devices)
{
    QStringList macs;
    for (const DeviceInfo &device : devices)
        macs << device.mac;
    return macs;
}

// Scans until the given number of cards has answered: a card thread that a
// busy machine holds back answers one of the later queries. The ten seconds
// only catch a hang.
QList<DeviceInfo> scanUntil(DeviceManager &manager, int cards, int *scans = nullptr)
{
    QElapsedTimer waited;
    waited.start();
    QList<DeviceInfo> found;
    int n = 0;
    do {
        found = manager.scanDevices(200);
        ++n;
    } while (found.size() < cards && waited.elapsed() < 10000);
    if (scans)
        *scans = n;
    return found;
}

} // namespace

class TestDeviceManager : public QObject
{
    Q_OBJECT

    QDateTime fakeNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0));

    std::unique_ptr<DeviceManager> managerFor(const FakeCards &card)
    {
        auto manager = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), card.port());
        manager->setClock([this] { return fakeNow; });
        return manager;
    }

private slots:
    void initTestCase() { qRegisterMetaType<DeviceInfo>(); }

    void scanCollectsRepliesInMacOrder()
    {
        FakeCards card(cardScript({
            info(MacC, QStringLiteral("10.0.0.3")),
            info(MacA, QStringLiteral("10.0.0.1")),
            "RESP:INFO;02:DE:00:00:00:0D;10.0.0.4;255.255.255.0", // four fields
            "RESP:INFOS;02:DE:00:00:00:0E;10.0.0.5;255.255.255.0;10.0.0.254;23456",
            "resp:info;02:DE:00:00:00:0F;10.0.0.6;255.255.255.0;10.0.0.254;23456",
            "RESP:INFO;02:DE:00:00:00:10;\xff\xfe;255.255.255.0;10.0.0.254;23456",
            "",
            QByteArray(65507, ';'),
            info(MacB, QStringLiteral("10.0.0.2")),
            info(MacA, QStringLiteral("10.0.0.11"), QStringLiteral("255.0.0.0"), QStringLiteral("10.0.0.1")),
            "RESP:INFO;02:DE:00:00:00:11;;255.255.255.0;10.0.0.254", // empty IP, no port: accepted
        }));
        auto manager = managerFor(card);
        QSignalSpy updated(manager.get(), &DeviceManager::deviceUpdated);
        // One query: long enough for a card thread that a busy machine holds back.
        const QList<DeviceInfo> found = manager->scanDevices(2000);

        QCOMPARE(card.requests(), QList<QByteArray>{"CMD:GET_INFO;"});
        QCOMPARE(macsOf(found), (QStringList{MacA, MacB, MacC, QStringLiteral("02:DE:00:00:00:11")}));
        QCOMPARE(updated.count(), 5);
        const DeviceInfo &a = found.at(0);
        QCOMPARE(a.ip, QStringLiteral("10.0.0.11"));
        QCOMPARE(a.subnetMask, QStringLiteral("255.0.0.0"));
        QCOMPARE(a.gateway, QStringLiteral("10.0.0.1"));
        QCOMPARE(a.port, quint16(23456));
        QVERIFY(a.isOnline);
        QCOMPARE(a.lastSeen, fakeNow);
        QCOMPARE(found.at(3).ip, QString());

        DeviceInfo stored;
        QVERIFY(manager->getDevice(MacA, stored));
        QCOMPARE(stored.ip, QStringLiteral("10.0.0.11"));
        QVERIFY(!manager->getDevice(QStringLiteral("02:DE:00:00:00:0D"), stored));
        QVERIFY(!manager->getDevice(QStringLiteral("02:DE:00:00:00:10"), stored));
        QVERIFY(!manager->getDevice(MacA.toLower(), stored));
    }

    void scanTakesItsTime()
    {
        FakeCards none(cardScript({}));
        auto manager = managerFor(none);
        QVERIFY(manager->scanDevices(300).isEmpty());
        QVERIFY(manager->scanDevices(0).isEmpty());
        // A scan listens for its whole time, not only until a poll comes back
        // empty: a card that answers after five polls is heard.
        FakeCards late([](const QByteArray &request) {
            QList<Reply> replies;
            if (request == DiscoveryProtocol::queryRequest())
                replies << Reply{5 * DeviceManager::ScanPollMs, info(MacA, QStringLiteral("10.0.0.1"))};
            return replies;
        });
        QCOMPARE(macsOf(managerFor(late)->scanDevices(2500)), QStringList{MacA});
    }

    // A query that cannot be sent (a broadcast without a route does this; so
    // does port 0) makes Qt close the socket at the next wait. The scan used
    // to spin on the dead socket for its whole time, with a warning a turn.
    void scanWhoseQueryCannotBeSentWaitsQuietly()
    {
        DeviceManager manager(QHostAddress::LocalHost, 0);
        LogCapture log;
        for (int round = 0; round < 2; ++round) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(manager.scanDevices(300).isEmpty());
            // No card can answer a query that was never sent, so only the
            // time shows that it still waits. The scan's own timer runs within
            // this one, on the same monotonic clock: load only lengthens it.
            QVERIFY(timer.elapsed() >= 300);
        }
        QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().value(0)));
        QVERIFY(!manager.setIP(MacA, QStringLiteral("10.0.0.9")));
    }

    void expiry_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("299 s") << 299 << true;
        QTest::newRow("300 s") << 300 << true;
        QTest::newRow("300.001 s") << -300001 << false;
        QTest::newRow("301 s") << 301 << false;
        QTest::newRow("one day") << 86400 << false;
    }

    void expiry()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, kept);
        std::atomic<bool> answering{true};
        FakeCards card([&answering](const QByteArray &request) {
            QList<Reply> replies;
            // One answer only: none may come into the scan below.
            if (request == DiscoveryProtocol::queryRequest() && answering.exchange(false))
                replies << Reply{0, info(MacA, QStringLiteral("10.0.0.1"))};
            return replies;
        });
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        const QDateTime heard = fakeNow;
        fakeNow = ageSeconds < 0 ? heard.addMSecs(-ageSeconds) : heard.addSecs(ageSeconds);
        DeviceInfo device;
        // Expiry runs at the end of a scan only.
        QVERIFY(manager->getDevice(MacA, device));
        QVERIFY(manager->scanDevices(100).isEmpty());
        QCOMPARE(manager->getDevice(MacA, device), kept);
        fakeNow = heard;
    }

    void setCommands_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("expected");

        using C = DiscoveryProtocol::Command;
        QTest::newRow("ip success") << int(C::SetIp) << QStringLiteral("10.0.0.99") << QByteArray("SUCCESS") << true;
        QTest::newRow("ip empty success") << int(C::SetIp) << QString() << QByteArray("SUCCESS") << true;
        QTest::newRow("ip with percent") << int(C::SetIp) << QStringLiteral("%1%2") << QByteArray("SUCCESS") << true;
        QTest::newRow("gateway success") << int(C::SetGateway) << QStringLiteral("10.0.0.1") << QByteArray("SUCCESS")
                                         << true;
        QTest::newRow("gateway invalid") << int(C::SetGateway) << QStringLiteral("fe80::1")
                                         << QByteArray("INVALID_FORMAT") << false;
        QTest::newRow("mask success") << int(C::SetSubnetMask) << QStringLiteral("255.255.0.0")
                                      << QByteArray("SUCCESS") << true;
        QTest::newRow("mask invalid") << int(C::SetSubnetMask) << QStringLiteral("")
                                      << QByteArray("INVALID_FORMAT") << false;
        QTest::newRow("mask odd result") << int(C::SetSubnetMask) << QStringLiteral("255.255.0.0")
                                         << QByteArray("success") << false;
    }

    void setCommands()
    {
        QFETCH(int, command);
        QFETCH(QString, value);
        QFETCH(QByteArray, result);
        QFETCH(bool, expected);
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}, [result](const QByteArray &request) {
            return QList<Reply>{Reply{0, echo(request, result)}};
        }));
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        DeviceInfo before;
        QVERIFY(manager->getDevice(MacA, before));
        fakeNow = fakeNow.addSecs(10);
        QSignalSpy updated(manager.get(), &DeviceManager::deviceUpdated);

        using C = DiscoveryProtocol::Command;
        bool ok = false;
        QString DeviceInfo::*field = nullptr;
        switch (C(command)) {
        case C::SetIp:
            ok = manager->setIP(MacA, value);
            field = &DeviceInfo::ip;
            break;
        case C::SetGateway:
            ok = manager->setGateway(MacA, value);
            field = &DeviceInfo::gateway;
            break;
        case C::SetSubnetMask:
            ok = manager->setSubnetMask(MacA, value);
            field = &DeviceInfo::subnetMask;
            break;
        default:
            QFAIL("no such row");
        }
        QCOMPARE(ok, expected);
        QCOMPARE(card.requests().last(), DiscoveryProtocol::setRequest(C(command), MacA, value));
        DeviceInfo after;
        QVERIFY(manager->getDevice(MacA, after));
        if (expected) {
            QCOMPARE(after.*field, value);
            QCOMPARE(after.lastSeen, fakeNow);
            QCOMPARE(updated.count(), 1);
        } else {
            QCOMPARE(after.*field, before.*field);
            QCOMPARE(after.lastSeen, before.lastSeen);
            QCOMPARE(updated.count(), 0);
        }
        QCOMPARE(after.mac, MacA);
        fakeNow = fakeNow.addSecs(-10);
    }

    void setForAnUnknownDeviceSendsNothing()
    {
        FakeCards card(cardScript({}));
        auto manager = managerFor(card);
        LogCapture log;
        // At once: a set that waited for an answer would run its event loop,
        // and this would fire in it.
        bool waited = false;
        QTimer::singleShot(0, this, [&waited] { waited = true; });
        QVERIFY(!manager->setIP(MacA, QStringLiteral("10.0.0.1")));
        QVERIFY(!manager->setMAC(MacA, MacB));
        QVERIFY(!manager->setGateway(MacA, QStringLiteral("10.0.0.1")));
        QVERIFY(!manager->setSubnetMask(MacA, QStringLiteral("255.0.0.0")));
        QVERIFY(!waited);
        QCOMPARE(log.lines().count(QStringLiteral("Device not found: \"%1\"").arg(MacA)), 4);
        QTest::qWait(100);
        QVERIFY(card.requests().isEmpty());
    }

    void noAnswerIsAFailure()
    {
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}));
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        LogCapture log;
        // The wait lasts its whole time: a timer that falls due 100 ms before
        // its end fires inside it (timers fire in the order they fall due).
        bool lateInTheWait = false;
        QTimer::singleShot(DeviceManager::AnswerTimeoutMs - 100, Qt::PreciseTimer, this,
                           [&lateInTheWait] { lateInTheWait = true; });
        QVERIFY(!manager->setGateway(MacA, QStringLiteral("10.0.0.1")));
        QVERIFY(lateInTheWait);
        QVERIFY(log.lines().contains(QStringLiteral("Failed to send command")));
        DeviceInfo device;
        QVERIFY(manager->getDevice(MacA, device));
        QCOMPARE(device.gateway, QStringLiteral("10.0.0.254"));
    }

    void setMacMovesTheEntry()
    {
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"), QStringLiteral("255.255.0.0"),
                                        QStringLiteral("10.0.0.2"))},
                                  [](const QByteArray &request) {
                                      return QList<Reply>{Reply{0, echo(request, "SUCCESS")}};
                                  }));
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        fakeNow = fakeNow.addSecs(5);
        QSignalSpy updated(manager.get(), &DeviceManager::deviceUpdated);
        QVERIFY(manager->setMAC(MacA, MacB));
        DeviceInfo device;
        QVERIFY(!manager->getDevice(MacA, device));
        QVERIFY(manager->getDevice(MacB, device));
        QCOMPARE(device.mac, MacB);
        QCOMPARE(device.ip, QStringLiteral("10.0.0.1"));
        QCOMPARE(device.subnetMask, QStringLiteral("255.255.0.0"));
        QCOMPARE(device.gateway, QStringLiteral("10.0.0.2"));
        QCOMPARE(device.lastSeen, fakeNow);
        QCOMPARE(updated.count(), 1);
        QCOMPARE(updated.at(0).at(0).value<DeviceInfo>().mac, MacB);
        fakeNow = fakeNow.addSecs(-5);
    }

    // A late answer to a scan, or any stray datagram, used to be taken as the
    // answer to the next set command: a change the card carried out then
    // read as failed, and the real answer stayed queued for the next one.
    void strayDatagramsDoNotDecideASetCommand_data()
    {
        QTest::addColumn<bool>("queuedBefore");
        QTest::addColumn<bool>("straysFirst");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("expected");
        QTest::newRow("late scan replies queued") << true << false << QByteArray("SUCCESS") << true;
        QTest::newRow("strays before the answer") << false << true << QByteArray("SUCCESS") << true;
        QTest::newRow("both") << true << true << QByteArray("SUCCESS") << true;
        QTest::newRow("both, answer invalid") << true << true << QByteArray("INVALID_FORMAT") << false;
    }

    void strayDatagramsDoNotDecideASetCommand()
    {
        QFETCH(bool, queuedBefore);
        QFETCH(bool, straysFirst);
        QFETCH(QByteArray, result);
        QFETCH(bool, expected);
        const QString value = QStringLiteral("10.0.0.77");
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}, [=](const QByteArray &request) {
            QList<Reply> replies;
            if (straysFirst) {
                replies << Reply{0, info(MacB, QStringLiteral("10.0.0.2"))}
                        << Reply{0, "RESP:SET_IP;" + MacB.toLatin1() + ";10.0.0.77;INVALID_FORMAT"}
                        << Reply{0, "RESP:SET_IP;" + MacA.toLatin1() + ";10.0.0.78;INVALID_FORMAT"}
                        << Reply{0, "RESP:SET_GATEWAY;" + MacA.toLatin1() + ";10.0.0.77;INVALID_FORMAT"}
                        << Reply{0, "RESP:SET_IP;" + MacA.toLatin1() + ";10.0.0.77"}
                        << Reply{0, "\xff\xff"} << Reply{0, ""};
            }
            replies << Reply{50, echo(request, result)};
            return replies;
        }));
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        if (queuedBefore) {
            // Replies that come in after the scan ended, including one that
            // looks like a failed answer to this very command.
            QUdpSocket late;
            QVERIFY(late.bind(QHostAddress(QHostAddress::LocalHost), 0));
            const quint16 managerPort = card.lastSenderPort();
            late.writeDatagram(info(MacC, QStringLiteral("10.0.0.3")), QHostAddress::LocalHost, managerPort);
            late.writeDatagram("RESP:SET_IP;" + MacA.toLatin1() + ";10.0.0.77;INVALID_FORMAT", QHostAddress::LocalHost,
                               managerPort);
            // Loopback delivers at once; give the kernel a moment all the same.
            QTest::qWait(50);
        }
        QCOMPARE(manager->setIP(MacA, value), expected);
        DeviceInfo device;
        QVERIFY(manager->getDevice(MacA, device));
        QCOMPARE(device.ip, expected ? value : QStringLiteral("10.0.0.1"));
        QVERIFY(!manager->getDevice(MacB, device));
        QVERIFY(!manager->getDevice(MacC, device));
    }

    // The device manager's window may scan from a timer while a set command
    // waits in its nested event loop; the scan must leave the answer to it.
    void scanDuringASetCommandLeavesTheAnswer()
    {
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}, [](const QByteArray &request) {
            return QList<Reply>{Reply{300, echo(request, "SUCCESS")}};
        }));
        auto manager = managerFor(card);
        int queries = 0;
        QCOMPARE(scanUntil(*manager, 1, &queries).size(), 1);
        // The card answers the query only after the set (300 ms); the nested
        // scan still ends inside the set's two-second wait.
        QList<DeviceInfo> nested;
        QTimer::singleShot(0, manager.get(), [&] { nested = manager->scanDevices(1500); });
        QVERIFY(manager->setIP(MacA, QStringLiteral("10.0.0.50")));
        QCOMPARE(macsOf(nested), QStringList{MacA});
        DeviceInfo device;
        QVERIFY(manager->getDevice(MacA, device));
        // The nested scan's reply carried the old address; the set came after.
        QVERIFY(device.ip == QStringLiteral("10.0.0.50") || device.ip == QStringLiteral("10.0.0.1"));
        QTRY_COMPARE_WITH_TIMEOUT(card.requests().count(DiscoveryProtocol::queryRequest()), queries + 1, 10000);
    }

    // A set command started from the wait of another: the outer answer
    // arrives while the inner command waits, and still decides the outer.
    void setDuringASetCommandLeavesBothAnswers()
    {
        QByteArray held; // used in the card's thread only
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}, [&held](const QByteArray &request) {
            if (request.startsWith("CMD:SET_IP;")) {
                held = request;
                return QList<Reply>{};
            }
            return QList<Reply>{Reply{0, echo(held, "SUCCESS")}, Reply{0, echo(request, "SUCCESS")}};
        }));
        auto manager = managerFor(card);
        QCOMPARE(scanUntil(*manager, 1).size(), 1);
        bool inner = false;
        QTimer::singleShot(100, manager.get(), [&] {
            inner = manager->setGateway(MacA, QStringLiteral("10.0.0.99"));
        });
        QVERIFY(manager->setIP(MacA, QStringLiteral("10.0.0.50")));
        QVERIFY(inner);
        DeviceInfo device;
        QVERIFY(manager->getDevice(MacA, device));
        QCOMPARE(device.ip, QStringLiteral("10.0.0.50"));
        QCOMPARE(device.gateway, QStringLiteral("10.0.0.99"));
    }

    // The board panel creates its manager on the first search's worker
    // thread and keeps using it from later ones, none with an event loop.
    void worksFromSuccessivePlainThreads()
    {
        FakeCards card(cardScript({info(MacA, QStringLiteral("10.0.0.1"))}, [](const QByteArray &request) {
            return QList<Reply>{Reply{0, echo(request, "SUCCESS")}};
        }));
        std::unique_ptr<DeviceManager> manager;
        QList<DeviceInfo> first, second;
        bool setOk = false;
        std::thread([&] {
            manager = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), card.port());
            first = scanUntil(*manager, 1);
        }).join();
        std::thread([&] {
            second = scanUntil(*manager, 1);
            setOk = manager->setIP(MacA, QStringLiteral("10.0.0.60"));
        }).join();
        QCOMPARE(macsOf(first), QStringList{MacA});
        QCOMPARE(macsOf(second), QStringList{MacA});
        QVERIFY(setOk);
        // And from the test's own thread, which has an event loop.
        QCOMPARE(macsOf(scanUntil(*manager, 1)), QStringList{MacA});
        DeviceInfo device;
        QVERIFY(manager->getDevice(MacA, device));
        QCOMPARE(device.ip, QStringLiteral("10.0.0.1"));
        manager.reset();
    }

    void bindFailureThrows()
    {
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // UBSan checks a member call through a pipe, which needs a descriptor
        // too: let it see this call once while there are some.
        QUdpSocket().errorString();
        // No descriptor left for the socket: the lowest free one is beyond the limit.
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree > 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        QString what;
        bool thrown = false;
        {
            LogCapture log;
            try {
                DeviceManager manager(QHostAddress(QHostAddress::LocalHost), 9);
            } catch (const std::runtime_error &error) {
                ::setrlimit(RLIMIT_NOFILE, &saved);
                thrown = true;
                what = QString::fromLatin1(error.what());
            }
            ::setrlimit(RLIMIT_NOFILE, &saved);
            QVERIFY2(!log.lines().filter(QRegularExpression(QStringLiteral("^Failed to bind socket: \".+\"$"))).isEmpty(),
                     qPrintable(log.lines().join(QLatin1Char('|'))));
        }
        QVERIFY(thrown);
        QCOMPARE(what, QStringLiteral("Failed to bind socket"));
    }

    // The requester against the virtual board's own responder.
    void againstTheResponder()
    {
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QHostAddress::Any), 0));
        const quint16 port = probe.localPort();
        probe.close();
        QThread cardThread;
        auto *device = new MCUDevice(MacA, QString(), QStringLiteral("255.255.255.0"), QStringLiteral("255.255.255.0"), port);
        device->moveToThread(&cardThread);
        connect(&cardThread, &QThread::finished, device, &QObject::deleteLater);
        cardThread.start();
        bool started = false;
        QMetaObject::invokeMethod(
            device, [&] { started = device->start(QStringLiteral("127.0.0.1")); },
            Qt::BlockingQueuedConnection);
        QVERIFY(started);

        DeviceManager manager(QHostAddress(QHostAddress::LocalHost), port);
        const QList<DeviceInfo> found = scanUntil(manager, 1);
        QCOMPARE(macsOf(found), QStringList{MacA});
        QCOMPARE(found.at(0).ip, QStringLiteral("127.0.0.1"));
        QCOMPARE(found.at(0).gateway, QStringLiteral("255.255.255.0"));
        QVERIFY(manager.setGateway(MacA, QStringLiteral("127.0.0.254")));
        QVERIFY(!manager.setGateway(MacA, QStringLiteral("::1")));
        QVERIFY(manager.setSubnetMask(MacA, QStringLiteral("255.0.0.0")));
        QVERIFY(manager.setIP(MacA, QString()));
        QVERIFY(manager.setMAC(MacA, QStringLiteral("02:de:00:00:00:0b")));
        QVERIFY(!manager.setIP(MacA, QStringLiteral("127.0.0.2")));
        QVERIFY(manager.setIP(QStringLiteral("02:de:00:00:00:0b"), QStringLiteral("127.0.0.3")));

        const QList<DeviceInfo> again = scanUntil(manager, 1);
        QCOMPARE(macsOf(again), QStringList{QStringLiteral("02:de:00:00:00:0b")});
        QCOMPARE(again.at(0).ip, QStringLiteral("127.0.0.3"));
        QCOMPARE(again.at(0).subnetMask, QStringLiteral("255.0.0.0"));
        QCOMPARE(again.at(0).gateway, QStringLiteral("127.0.0.254"));
        cardThread.quit();
        cardThread.wait();
    }
};

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "tst_devicemanager.moc"
