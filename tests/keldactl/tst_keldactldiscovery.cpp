// keldactl scan and the set commands on a private two-host network: host B
// runs keldasim with several cards answering discovery, host A runs keldactl.

#include "tests/support/netnsrun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// Number of simulated cards. Scans must report exactly this many, and macOf numbers them 0 to
// Cards-1.
constexpr int Cards = 4;

QString macOf(int card)
{
    // The card number is padded to two decimal digits, so card 3 gives 02:DE:00:00:C1:03 and card
    // 12 gives 02:DE:00:00:C1:12, not hex 0C.
    return QStringLiteral("02:DE:00:00:C1:%1").arg(card, 2, 10, QLatin1Char('0'));
}

// Prints the reason on standard error and returns 1, so a caller can return it directly as a
// failing status.
int fail(const QString &why)
{
    std::fprintf(stderr, "requester: %s\n", qPrintable(why));
    return 1;
}

struct Outcome
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs keldactl to completion with the given arguments and captures both output streams.
Outcome keldactl(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral(KELDACTL), arguments);
    Outcome o;
    // After 60 s the process is killed and an Outcome with status -1 and empty output is returned.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(10000);
        return o;
    }
    // A crash gives -2. Status therefore tells a timeout (-1), a crash (-2) and a real exit code
    // apart.
    o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
}

// Runs scan --json and returns the parsed array. On a nonzero status or non-array output it writes
// the reason into *problem and returns an empty array; otherwise *problem is left as it was.
QJsonArray scanJson(QString *problem)
{
    const Outcome o = keldactl({QStringLiteral("scan"), QStringLiteral("--json")});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(o.out, &error);
    if (o.status != 0 || !doc.isArray())
        *problem = QStringLiteral("scan --json: status %1, %2: %3").arg(o.status).arg(error.errorString(), QString::fromUtf8(o.out + o.err));
    return doc.array();
}

// Checks the JSON scan, then the table scan, then a set on an unknown MAC. Returns 0 when all
// match, or 1 after printing the first mismatch.
int scanAndFailures()
{
    // The address every card is expected to report, taken from the environment.
    const QString peer = qEnvironmentVariable("NETNS_PEER");
    QString problem;
    QJsonArray cards;
    // keldasim starts beside us; give it a few scans to come up.
    for (int attempt = 0; attempt < 15 && cards.size() < Cards; ++attempt)
        cards = scanJson(&problem);
    if (!problem.isEmpty())
        return fail(problem);
    // Once the retries are over, any count other than Cards fails.
    if (cards.size() != Cards)
        return fail(QStringLiteral("%1 cards in one scan, not %2").arg(cards.size()).arg(Cards));
    for (int c = 0; c < Cards; ++c) {
        const QJsonObject card = cards[c].toObject();
        const QStringList keys = card.keys();
        // QJsonObject::keys() is sorted, so this demands exactly these five keys and no others.
        if (keys != QStringList{"gateway", "ip", "mac", "mask", "port"})
            return fail(QStringLiteral("card %1 has the keys %2").arg(c).arg(keys.join(',')));
        // In MAC order, as the discovery client sorts them.
        if (card.value("mac").toString() != macOf(c) || card.value("ip").toString() != peer
            || card.value("mask").toString() != QLatin1String("255.255.255.0")
            || card.value("gateway").toString() != QLatin1String("255.255.255.0") || card.value("port").toInt() != 8088)
            return fail(QStringLiteral("card %1: %2").arg(c).arg(QString::fromUtf8(QJsonDocument(card).toJson(QJsonDocument::Compact))));
    }

    Outcome o = keldactl({QStringLiteral("scan")});
    const QList<QByteArray> lines = o.out.trimmed().split('\n');
    // A header line plus one row per card: with four cards, five lines.
    if (o.status != 0 || lines.size() != Cards + 1 || !lines[0].startsWith("MAC") || !lines[0].contains("Subnet Mask"))
        return fail(QStringLiteral("scan table: %1").arg(QString::fromUtf8(o.out)));
    for (int c = 0; c < Cards; ++c) {
        // simplified() collapses the column padding, so each row splits into exactly MAC, IP, mask
        // and gateway; the port is not in the table.
        const QList<QByteArray> fields = lines[c + 1].simplified().split(' ');
        if (fields != QList<QByteArray>{macOf(c).toLatin1(), peer.toLatin1(), "255.255.255.0", "255.255.255.0"})
            return fail(QStringLiteral("scan table row %1: %2").arg(c).arg(QString::fromUtf8(lines[c + 1])));
    }

    // A card nobody has: Lanvist's failure text, status 1.
    o = keldactl({QStringLiteral("set-ip"), QStringLiteral("02:DE:00:00:FF:FF"), QStringLiteral("198.51.100.77")});
    // The failure must appear only on standard error, with nothing on standard output.
    if (o.status != 1 || o.err != "Failed to set IP\n" || !o.out.isEmpty())
        return fail(QStringLiteral("set-ip to no card: status %1, %2").arg(o.status).arg(QString::fromUtf8(o.out + o.err)));
    return 0;
}

} // namespace

class TestKeldactlDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // Declared first, so it runs before the set rows and sees every card with its simulator
    // settings.
    void scanFindsEveryCard() { QCOMPARE(scanAndFailures(), 0); }
    void setCommandChangesOnlyItsCard_data();
    void setCommandChangesOnlyItsCard();
};

void TestKeldactlDiscovery::setCommandChangesOnlyItsCard_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("card");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("told");
    // In this order: each row starts from what the rows before left.
    QTest::newRow("set-ip") << "set-ip" << 2 << "198.51.100.77"
                            << "ip" << QByteArray("IP set successfully\n");
    QTest::newRow("set-gateway") << "set-gateway" << 1 << "198.51.100.254"
                                 << "gateway"
                                 << QByteArray("Gateway set successfully\n");
    QTest::newRow("set-mask") << "set-mask" << 3 << "255.255.0.0"
                              << "mask"
                              << QByteArray("Subnet mask set successfully\n");
    // Changing a MAC can move the card within the MAC-ordered scan; the set comparison below does
    // not depend on that order.
    QTest::newRow("set-mac") << "set-mac" << 0 << "02:DE:00:00:C1:99"
                             << "mac" << QByteArray("MAC set successfully\n");
}

void TestKeldactlDiscovery::setCommandChangesOnlyItsCard()
{
    QFETCH(QString, command);
    QFETCH(int, card);
    QFETCH(QString, value);
    QFETCH(QString, key);
    QFETCH(QByteArray, told);
    QString problem;
    const QJsonArray before = scanJson(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(before.size(), Cards);
    QJsonObject target;
    for (const QJsonValue &v : before) {
        // Finds the addressed card by its MAC rather than by its position in the scan.
        if (v.toObject().value(QStringLiteral("mac")).toString() == macOf(card))
            target = v.toObject();
    }
    QVERIFY2(!target.isEmpty(), qPrintable(macOf(card)));

    const Outcome o = keldactl({command, macOf(card), value});
    QVERIFY2(o.status == 0, o.err.constData());
    QCOMPARE(o.out, told);

    const QJsonArray after = scanJson(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(after.size(), Cards);
    // Every other card answers as before; the addressed one with the new value.
    QJsonObject changed = target;
    // insert replaces only the key the command changed, so every other field of the card must be
    // unchanged.
    changed.insert(key, value);
    // Sets of compact JSON strings make the comparison independent of scan order. Compact output
    // has sorted keys, so equal objects give equal strings.
    QSet<QString> expected, seen;
    for (const QJsonValue &v : before) {
        const QJsonObject c = v.toObject();
        expected.insert(QString::fromUtf8(QJsonDocument(c == target ? changed : c).toJson(QJsonDocument::Compact)));
    }
    for (const QJsonValue &v : after)
        seen.insert(QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)));
    QCOMPARE(seen, expected);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QStringList macs;
    for (int c = 0; c < Cards; ++c)
        macs << macOf(c);
    // Writes the simulator's card configuration into the temporary directory. An empty peer
    // address means it could not.
    const QString peer = keldasimDiscoveryPeer(QStringLiteral(KELDASIM), macs, dir.path());
    if (peer.isEmpty())
        return fail(QStringLiteral("cannot write the card configuration"));
    // The tests run inside the callback, and main returns whatever runInPrivateNetwork returns.
    return runInPrivateNetwork(argc, argv, peer, [&] {
        TestKeldactlDiscovery test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_keldactldiscovery.moc"
