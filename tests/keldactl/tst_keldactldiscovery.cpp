// keldactl scan and set-ip on a private two-host network: host B runs
// keldasim with several cards answering discovery, host A runs keldactl. The
// same program plays host A (--requester).

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

constexpr int Cards = 4;
const QString NewIp = QStringLiteral("198.51.100.77");
bool skipped = false;

QString macOf(int card)
{
    return QStringLiteral("02:DE:00:00:C1:%1").arg(card, 2, 10, QLatin1Char('0'));
}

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

Outcome keldactl(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral(KELDACTL), arguments);
    Outcome o;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(10000);
        return o;
    }
    o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
}

QJsonArray scanJson(QString *problem)
{
    const Outcome o = keldactl({QStringLiteral("scan"), QStringLiteral("--json")});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(o.out, &error);
    if (o.status != 0 || !doc.isArray())
        *problem = QStringLiteral("scan --json: status %1, %2: %3").arg(o.status).arg(error.errorString(), QString::fromUtf8(o.out + o.err));
    return doc.array();
}

int runRequester()
{
    const QString peer = qEnvironmentVariable("NETNS_PEER");
    QString problem;
    QJsonArray cards;
    // keldasim starts beside us; give it a few scans to come up.
    for (int attempt = 0; attempt < 15 && cards.size() < Cards; ++attempt)
        cards = scanJson(&problem);
    if (!problem.isEmpty())
        return fail(problem);
    if (cards.size() != Cards)
        return fail(QStringLiteral("%1 cards in one scan, not %2").arg(cards.size()).arg(Cards));
    for (int c = 0; c < Cards; ++c) {
        const QJsonObject card = cards[c].toObject();
        const QStringList keys = card.keys();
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
    if (o.status != 0 || lines.size() != Cards + 1 || !lines[0].startsWith("MAC") || !lines[0].contains("Subnet Mask"))
        return fail(QStringLiteral("scan table: %1").arg(QString::fromUtf8(o.out)));
    for (int c = 0; c < Cards; ++c) {
        const QList<QByteArray> fields = lines[c + 1].simplified().split(' ');
        if (fields != QList<QByteArray>{macOf(c).toLatin1(), peer.toLatin1(), "255.255.255.0", "255.255.255.0"})
            return fail(QStringLiteral("scan table row %1: %2").arg(c).arg(QString::fromUtf8(lines[c + 1])));
    }

    o = keldactl({QStringLiteral("set-ip"), macOf(2), NewIp});
    if (o.status != 0 || o.out != "IP set successfully\n")
        return fail(QStringLiteral("set-ip to card 2: status %1, %2").arg(o.status).arg(QString::fromUtf8(o.out + o.err)));
    cards = scanJson(&problem);
    if (!problem.isEmpty())
        return fail(problem);
    if (cards.size() != Cards)
        return fail(QStringLiteral("%1 cards answered after set-ip").arg(cards.size()));
    for (const QJsonValue &value : cards) {
        const QJsonObject card = value.toObject();
        const QString expected = card.value("mac").toString() == macOf(2) ? NewIp : peer;
        if (card.value("ip").toString() != expected)
            return fail(QStringLiteral("%1 reports %2 after set-ip to card 2").arg(card.value("mac").toString(), card.value("ip").toString()));
    }

    // A card nobody has: Lanvist's failure text, status 1.
    o = keldactl({QStringLiteral("set-ip"), QStringLiteral("02:DE:00:00:FF:FF"), NewIp});
    if (o.status != 1 || o.err != "Failed to set IP\n" || !o.out.isEmpty())
        return fail(QStringLiteral("set-ip to no card: status %1, %2").arg(o.status).arg(QString::fromUtf8(o.out + o.err)));
    return 0;
}

} // namespace

class TestKeldactlDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void scanFindsEveryCardAndSetIpChangesOnlyOne()
    {
        const QString netnsRun = qEnvironmentVariable("KELDA_NETNS_RUN");
        if (netnsRun.isEmpty() || !QFileInfo(netnsRun).isExecutable()) {
            skipped = true;
            QSKIP("netns-run is not available");
        }
        QTemporaryDir dir;
        QFile config(dir.filePath(QStringLiteral("cards.ini")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        for (int c = 0; c < Cards; ++c)
            config.write(QStringLiteral("[card%1]\nmac=%2\n").arg(c).arg(macOf(c)).toUtf8());
        config.close();
        const QString self = QCoreApplication::applicationFilePath();
        const QString peer = QStringLiteral("exec '%1' -n %2 -p 0 -l \"$NETNS_SELF\" --discovery --log none -c '%3'")
                                 .arg(QStringLiteral(KELDASIM))
                                 .arg(Cards)
                                 .arg(config.fileName());
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(netnsRun, {QStringLiteral("--peer"), peer, QStringLiteral("--"), self, QStringLiteral("--requester")});
        QVERIFY(run.waitForStarted(10000));
        QVERIFY(run.waitForFinished(170000));
        if (run.exitCode() == 77) {
            skipped = true;
            QSKIP("netns-run cannot make a private network here");
        }
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--requester")))
        return runRequester();
    TestKeldactlDiscovery test;
    const int result = QTest::qExec(&test, argc, argv);
    return result == 0 && skipped ? 77 : result;
}

#include "tst_keldactldiscovery.moc"
