// The network build's card search with its discovery client: the client
// outlives the thread that made it, and every later search, on a thread of its
// own, uses it without Qt's thread warnings. The cards answer on loopback.
#include "boardpanel/app/net/cardsearch_net.h"
#include "shared/discovery/devicemanager.h"
#include "shared/discovery/discoveryprotocol.h"

#include <QHostAddress>
#include <QMutex>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <atomic>
#include <memory>
#include <thread>

namespace {

QMutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        QMutexLocker lock(&warningsMutex);
        warnings << message;
    }
    previousHandler(type, context, message);
}

QStringList takeWarnings()
{
    QMutexLocker lock(&warningsMutex);
    const QStringList taken = warnings;
    warnings.clear();
    return taken;
}

// Runs a job on a new thread while this thread keeps serving its events.
template<typename Job>
void runOnThread(Job job)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        job();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
    thread.join();
}

} // namespace

class TestCardSearchNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clientServesSearchesOnLaterThreads();
    void cancelledSearchListsNothing();

private:
    void answer();
    QUdpSocket responder;
    int queries = 0;
};

void TestCardSearchNet::initTestCase()
{
    previousHandler = qInstallMessageHandler(recordMessage);
    QVERIFY(responder.bind(QHostAddress(QHostAddress::LocalHost), 0));
    connect(&responder, &QUdpSocket::readyRead, this, &TestCardSearchNet::answer);
}

void TestCardSearchNet::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void TestCardSearchNet::answer()
{
    while (responder.hasPendingDatagrams()) {
        const QNetworkDatagram request = responder.receiveDatagram();
        if (request.data() != DiscoveryProtocol::queryRequest())
            continue;
        ++queries;
        // Out of MAC order; the second card answers twice.
        const DiscoveryProtocol::Identity second{QStringLiteral("02:DE:00:00:00:02"), QStringLiteral("198.51.100.8"),
                                                 QStringLiteral("255.255.255.0"), QStringLiteral("198.51.100.1")};
        const DiscoveryProtocol::Identity first{QStringLiteral("02:DE:00:00:00:01"), QStringLiteral("198.51.100.7"),
                                                QStringLiteral("255.255.255.0"), QStringLiteral("198.51.100.1")};
        for (const auto &identity : {second, first, second})
            responder.writeDatagram(DiscoveryProtocol::infoReply(identity, DiscoveryProtocol::Port),
                                    request.senderAddress(), quint16(request.senderPort()));
    }
}

void TestCardSearchNet::clientServesSearchesOnLaterThreads()
{
    takeWarnings();
    // Made on a search thread that then ends, as the program's client is.
    std::unique_ptr<DeviceManager> client;
    runOnThread([&] {
        client = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), responder.localPort());
        client->moveToThread(nullptr);
    });
    QVERIFY(client);

    for (int search = 0; search < 3; ++search) {
        SearchResult result;
        runOnThread([&] { result = CardSearch::searchCards(*client, SearchContext{makeCancelFlag(), {}}); });
        QCOMPARE(result.ports, QStringList({QStringLiteral("198.51.100.7"), QStringLiteral("198.51.100.8")}));
        QCOMPARE(result.okPorts,
                 QStringLiteral("[02:DE:00:00:00:01]198.51.100.7,[02:DE:00:00:00:02]198.51.100.8"));
        // Left without a thread, and without a socket of the ended one, for
        // the next search.
        QCOMPARE(client->thread(), static_cast<QThread *>(nullptr));
        QCOMPARE(client->socketThread(), static_cast<QThread *>(nullptr));
    }
    QCOMPARE(queries, 3);
    client.reset();
    const QStringList seen = takeWarnings();
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
}

void TestCardSearchNet::cancelledSearchListsNothing()
{
    takeWarnings();
    std::unique_ptr<DeviceManager> client;
    runOnThread([&] {
        client = std::make_unique<DeviceManager>(QHostAddress(QHostAddress::LocalHost), responder.localPort());
        client->moveToThread(nullptr);
    });
    const CancelFlag flag = makeCancelFlag();
    flag->store(true);
    SearchResult result;
    runOnThread([&] { result = CardSearch::searchCards(*client, SearchContext{flag, {}}); });
    QVERIFY(result.ports.isEmpty());
    QVERIFY(result.okPorts.isEmpty());
    client.reset();
    QVERIFY(takeWarnings().isEmpty());
}

QTEST_GUILESS_MAIN(TestCardSearchNet)
#include "tst_cardsearch_net.moc"
