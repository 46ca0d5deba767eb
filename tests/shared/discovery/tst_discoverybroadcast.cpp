#include "boardsim/net/mcudevice.h"
#include "shared/discovery/devicemanager.h"
#include "tests/support/netnsrun.h"

#include <QtTest>

#include <cstdio>

// The real broadcast path on a private two-host network: the requester on
// host A broadcasts to 255.255.255.255:23456, the virtual board's responder
// on host B answers by unicast and takes a new IP address. The same program
// plays both hosts (--peer on host B).

namespace {

const QString CardMac = QStringLiteral("02:DE:00:00:E2:E2");
const QString NewIp = QStringLiteral("198.51.100.20");

int runPeer()
{
    const QString self = qEnvironmentVariable("NETNS_SELF", QStringLiteral("198.51.100.2"));
    MCUDevice device(CardMac, self, QStringLiteral("255.255.255.0"), QStringLiteral("198.51.100.254"),
                     DiscoveryProtocol::Port);
    if (!device.start(self))
        return 1;
    return QCoreApplication::exec();
}

int fail(const char *why)
{
    std::fprintf(stderr, "requester: %s\n", why);
    return 1;
}

int runRequester()
{
    DeviceManager manager;
    // The peer starts beside us; give it a few scans to come up.
    QList<DeviceInfo> found;
    for (int attempt = 0; attempt < 15 && found.isEmpty(); ++attempt)
        found = manager.scanDevices(1000);
    if (found.size() != 1 || found.at(0).mac != CardMac)
        return fail("the card did not answer the broadcast query");
    if (found.at(0).ip != qEnvironmentVariable("NETNS_PEER"))
        return fail("the card reported an unexpected IP address");
    if (!manager.setIP(CardMac, NewIp))
        return fail("SET_IP was not confirmed");
    const QList<DeviceInfo> again = manager.scanDevices(1000);
    if (again.size() != 1 || again.at(0).ip != NewIp)
        return fail("the next query does not report the new IP address");
    if (manager.setGateway(CardMac, QStringLiteral("fe80::1")))
        return fail("an IPv6 gateway was accepted");
    return 0;
}

} // namespace

class TestDiscoveryBroadcast : public QObject
{
    Q_OBJECT

private slots:
    void requesterFindsAndReaddressesAPeer() { QCOMPARE(runRequester(), 0); }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--peer")))
        return runPeer();
    const QString peer = QStringLiteral("exec '%1' --peer").arg(QCoreApplication::applicationFilePath());
    return runInPrivateNetwork(argc, argv, peer, [&] {
        TestDiscoveryBroadcast test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_discoverybroadcast.moc"
