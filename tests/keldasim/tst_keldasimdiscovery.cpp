/*
 * Runs a discovery test across a private two-host network. main writes a configuration for four
 * cards with known MAC addresses, gets the peer address they will report, and runs the Qt test
 * inside that network. The requester scans until all four cards answer and checks the addresses
 * each one reports. It then changes the IP of card 2 alone, rescans to see that only that card
 * moved, and expects an invalid subnet mask to be refused. Each failure is printed to stderr and
 * turns into a nonzero result.
 */
#include "shared/discovery/devicemanager.h"
#include "tests/support/netnsrun.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// Discovery of several keldasim cards on a private two-host network: host B
// runs keldasim with --discovery, host A broadcasts with the real requester.

namespace {

constexpr int Cards = 4;
const QString NewIp = QStringLiteral("198.51.100.77");

QString macOf(int card)
{
    // The card number becomes the last MAC byte as two zero-padded decimal digits, so card 3 is
    // 02:DE:00:00:C0:03.
    return QStringLiteral("02:DE:00:00:C0:%1").arg(card, 2, 10, QLatin1Char('0'));
}

// The return value of 1 lets both main and runRequester pass a failure straight on as their
// result.
int fail(const QString &why)
{
    std::fprintf(stderr, "requester: %s\n", qPrintable(why));
    return 1;
}

int runRequester()
{
    // The address every card is expected to report before any change.
    const QString peer = qEnvironmentVariable("NETNS_PEER");
    DeviceManager manager;
    QList<DeviceInfo> found;
    // keldasim starts beside us; give it a few scans to come up.
    for (int attempt = 0; attempt < 15 && found.size() < Cards; ++attempt)
        found = manager.scanDevices(1000);
    if (found.size() != Cards)
        return fail(QStringLiteral("%1 cards answered the query, not %2").arg(found.size()).arg(Cards));
    for (int c = 0; c < Cards; ++c) {
        DeviceInfo card;
        if (!manager.getDevice(macOf(c), card))
            return fail(QStringLiteral("card %1 did not answer").arg(c));
        if (card.ip != peer || card.subnetMask != QLatin1String("255.255.255.0")
            || card.gateway != QLatin1String("255.255.255.0"))
            return fail(QStringLiteral("card %1 reported %2 %3 %4").arg(c).arg(card.ip, card.subnetMask, card.gateway));
    }
    if (!manager.setIP(macOf(2), NewIp))
        return fail(QStringLiteral("SET_IP to card 2 was not confirmed"));
    const QList<DeviceInfo> again = manager.scanDevices(1500);
    if (again.size() != Cards)
        return fail(QStringLiteral("%1 cards answered the second query").arg(again.size()));
    for (const DeviceInfo &card : again) {
        // Only the card addressed by setIP may report the new address; the rest must keep the
        // peer's.
        const QString expected = card.mac == macOf(2) ? NewIp : peer;
        if (card.ip != expected)
            return fail(QStringLiteral("%1 reports %2 after SET_IP to card 2").arg(card.mac, card.ip));
    }
    // setSubnetMask must return false for a mask that cannot be parsed.
    if (manager.setSubnetMask(macOf(1), QStringLiteral("not a mask")))
        return fail(QStringLiteral("an invalid mask was accepted"));
    return 0;
}

} // namespace

class TestKeldaSimDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void everyCardAnswersAndOnlyTheAddressedOneChanges() { QCOMPARE(runRequester(), 0); }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QStringList macs;
    for (int c = 0; c < Cards; ++c)
        macs << macOf(c);
    const QString peer = keldasimDiscoveryPeer(QStringLiteral(KELDASIM), macs, dir.path());
    if (peer.isEmpty())
        return fail(QStringLiteral("cannot write the card configuration"));
    return runInPrivateNetwork(argc, argv, peer, [&] {
        TestKeldaSimDiscovery test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_keldasimdiscovery.moc"
