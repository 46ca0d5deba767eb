/*
 * Drives TcpServer through a QtTest suite over real loopback sockets: starting and restarting,
 * replies to every client, clients that fail, stopping, how received bytes are split into chunks,
 * back-pressure from a slow consumer, and many connect/abort cycles. Before each case, init()
 * gives it a fresh listening server and one connected client, and cleanup() releases them
 * afterwards. The cases check the server through signal spies on its signals, a LogCapture of its
 * log lines, the QTcpServer and QTcpSocket children it owns, and raw POSIX calls for socket
 * options, resets and descriptor counts. The BurstSender thread and the patternByte stream let the
 * back-pressure case check every byte for order and completeness.
 */
#include "boardsim/net/tcpserver.h"
#include "tests/support/logcapture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Looks among the server's children for its QTcpServer and returns 0 when there is none or it is
// not listening, so the cases use 0 to mean "not listening".
quint16 listeningPort(TcpServer &server)
{
    auto *listener = server.findChild<QTcpServer *>();
    return listener && listener->isListening() ? listener->serverPort() : 0;
}

// Counts the process's open descriptors by listing /proc/self/fd, so a run of connections can be
// checked for leaked sockets; this works only where /proc exists.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

// Closes the client with a reset instead of an orderly shutdown, so that the
// server's next write to it fails.
void resetConnection(QTcpSocket &client)
{
    // A linger of on with a zero timeout makes the close send a reset and drop any unsent data; it
    // must be set before abort() closes the descriptor.
    struct linger hard = {1, 0};
    ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.abort();
}

// Waits, without running the event loop, until the kernel has something to
// report on the server side of a connection (data, end or reset).
bool waitForKernel(QTcpSocket *serverSide)
{
    // Polls the raw descriptor instead of waiting on Qt's notifier, so the event is left for the
    // server to find later; true means the one descriptor became ready, false means the 5 s
    // timeout passed or poll failed.
    pollfd fd = {int(serverSide->socketDescriptor()), POLLIN, 0};
    return ::poll(&fd, 1, 5000) == 1;
}

// BacklogLimit is the threshold handed to setReceiveBacklog; BurstSize is 512 times that, far more
// than the kernel buffers can hold, so the sender must be held back many times.
constexpr std::size_t BacklogLimit = 64 * 1024;
constexpr std::size_t BurstSize = 32 * 1024 * 1024;

// A byte stream in which a lost, repeated or swapped chunk shows.
quint8 patternByte(qint64 at)
{
    // Folds the four low bytes of the offset together, so offsets 256 apart usually get different
    // bytes; for example at = 0x0102 gives 0x0102 ^ 0x01 = 0x0103, truncated to 0x03.
    return quint8(at ^ (at >> 8) ^ (at >> 16) ^ (at >> 24));
}

// Sends a pattern of size bytes from a thread of its own through a blocking
// socket, as fast as the server takes them, then closes.
class BurstSender
{
public:
    // Connects on the calling thread before the sender thread starts, so the thread sees the final
    // value of connected; after a failed connect the thread exits at once and done stays false.
    BurstSender(quint16 port, std::size_t size)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
        // The lambda holds this, so the object must stay alive and in place until the thread is
        // joined, which the destructor ensures.
        thread = std::thread([this, size] {
            std::vector<char> chunk(64 * 1024);
            std::size_t sent = 0;
            while (connected && sent < size) {
                // Each round fills at most 64 KiB with the pattern for absolute offsets sent to
                // sent+n-1; for example the last round of a 100 KiB burst carries 36 KiB.
                const std::size_t n = std::min(chunk.size(), size - sent);
                for (std::size_t i = 0; i < n; ++i)
                    chunk[i] = char(patternByte(qint64(sent + i)));
                std::size_t off = 0;
                while (off < n) {
                    // Blocks while the receiver's buffers are full, which is how the pause in
                    // reading reaches the sender; MSG_NOSIGNAL turns a closed peer into an error
                    // return instead of a SIGPIPE. A return of 0 or less ends the thread with done
                    // still false.
                    const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    off += std::size_t(w);
                }
                sent += n;
            }
            // done is true only if all size bytes were handed to the kernel.
            done = sent == size;
        });
    }
    // shutdown makes a send blocked on a full buffer return, so the join cannot hang; close comes
    // only after the join, so the thread never touches a closed descriptor.
    ~BurstSender()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(fd);
    }
    // Reads the atomic without joining, so the test can check it while the thread still runs.
    bool finished() const { return done; }
    // Blocks until the thread ends; a second call would throw because the thread is no longer
    // joinable, while the destructor checks that first.
    bool join()
    {
        thread.join();
        return done;
    }

private:
    int fd = -1;
    bool connected = false;
    // Atomic because the sender thread writes it while the test thread may read it through
    // finished().
    std::atomic<bool> done{false};
    std::thread thread;
};

} // namespace

// QtTest runs each private slot as one case, calling init() before it and cleanup() after it.
class TestTcpServer : public QObject
{
    Q_OBJECT

private:
    // Connects a client and returns the server's socket for it.
    QTcpSocket *connectClient(TcpServer &to, QTcpSocket &peer)
    {
        // The spy exists before the connect starts, so the clientConnected emitted on accept
        // cannot be missed; qWaitFor spins the event loop so that the server can accept.
        QSignalSpy connected(&to, &TcpServer::clientConnected);
        peer.connectToHost(QHostAddress::LocalHost, listeningPort(to));
        if (!peer.waitForConnected(5000))
            return nullptr;
        if (!QTest::qWaitFor([&] { return connected.count() == 1; }, 5000))
            return nullptr;
        // The socket belongs to the server and is valid only while the server keeps it.
        return connected.at(0).at(0).value<QTcpSocket *>();
    }
    QTcpSocket *connectClient(QTcpSocket &peer) { return connectClient(*server, peer); }

    // Every case starts with a server listening on 127.0.0.1, port 0, and
    // one client connected to it; cases about starting, or about a server
    // that does not listen, make their own.
    std::unique_ptr<TcpServer> server;
    // Owned by the test; the cleanup order below destroys it before the server.
    std::unique_ptr<QTcpSocket> client;
    // The server's socket for client; it belongs to the server, so it is only borrowed here.
    QTcpSocket *onServer = nullptr;

private slots:
    // Registering the type lets QSignalSpy keep the QTcpSocket pointer argument in a QVariant so
    // that value<QTcpSocket *>() can read it back.
    void initTestCase() { qRegisterMetaType<QTcpSocket *>(); }

    void init()
    {
        // Port 0 lets the system choose a free port; 30 is the pending-connection limit, which
        // startsOnPortZeroAndLogsTheRequestedPort reads back from the listener.
        server = std::make_unique<TcpServer>();
        QVERIFY(server->start(QStringLiteral("127.0.0.1"), 0, 30));
        client = std::make_unique<QTcpSocket>();
        onServer = connectClient(*client);
        QVERIFY(onServer);
    }

    // onServer points into the server, so it is cleared before the server is destroyed.
    void cleanup()
    {
        onServer = nullptr;
        client.reset();
        server.reset();
    }

    void startsOnPortZeroAndLogsTheRequestedPort()
    {
        TcpServer fresh;
        QSignalSpy started(&fresh, &TcpServer::serverStarted);
        LogCapture log;
        QVERIFY(fresh.start(QStringLiteral("127.0.0.1"), 0, 30));
        QCOMPARE(started.count(), 1);
        QVERIFY(listeningPort(fresh) != 0);
        // The log must show the requested port 0, while listeningPort shows that a real port was
        // assigned.
        QVERIFY(log.indexOf(QStringLiteral("TCP server started on \"127.0.0.1\" : 0")) >= 0);
        QCOMPARE(fresh.findChild<QTcpServer *>()->maxPendingConnections(), 30);
    }

    void startFailsWhenThePortIsTaken()
    {
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        TcpServer fresh;
        QSignalSpy errors(&fresh, &TcpServer::errorOccurred);
        QSignalSpy started(&fresh, &TcpServer::serverStarted);
        LogCapture log;
        QVERIFY(!fresh.start(QStringLiteral("127.0.0.1"), occupant.serverPort(), 30));
        QCOMPARE(started.count(), 0);
        QCOMPARE(errors.count(), 1);
        const QString message = errors.at(0).at(0).toString();
        const QString reason = fresh.findChild<QTcpServer *>()->errorString();
        QVERIFY(!reason.isEmpty());
        // The emitted message must wrap the listener's own errorString, and the log shows it in
        // quotes, as qDebug prints a QString.
        QCOMPARE(message, QStringLiteral("Failed to start TCP server: %1").arg(reason));
        QVERIFY(log.indexOf(QLatin1Char('"') + message + QLatin1Char('"')) >= 0);
        QCOMPARE(listeningPort(fresh), quint16(0));
    }

    void restartClosesClientsAndTheOldListener()
    {
        QSignalSpy closed(server.get(), &TcpServer::serverClosed);
        QSignalSpy started(server.get(), &TcpServer::serverStarted);
        // Calling start on a running server must emit serverClosed and then serverStarted
        // synchronously, and drop the client from init().
        QVERIFY(server->start(QStringLiteral("127.0.0.1"), 0, 30));
        QCOMPARE(closed.count(), 1);
        QCOMPARE(started.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 10000);
        // The new listener takes connections, and each one once.
        QTcpSocket second;
        QSignalSpy connected(server.get(), &TcpServer::clientConnected);
        QVERIFY(connectClient(second));
        // The 50 ms wait gives a duplicate clientConnected time to appear; the count must still be
        // 1.
        QTest::qWait(50);
        QCOMPARE(connected.count(), 1);
    }

    void replyReachesBothClientsInConnectionOrder()
    {
        QTcpSocket &first = *client;
        QTcpSocket second;
        QVERIFY(connectClient(second));
        const QByteArray reply = QByteArray::fromHex("fa5a0100010001000000000000000000f6");
        LogCapture log;
        QVERIFY(server->sendToClients(reply));
        const QString hex = QString::fromLatin1(reply.toHex());
        // Each log line names the server-side peer port, which equals that client's local port;
        // the check b > a shows the first client was written to first.
        const int a = log.indexOf(QStringLiteral("Data sent successfully to \"127.0.0.1\" : %1 : \"%2\"")
                                      .arg(first.localPort())
                                      .arg(hex));
        const int b = log.indexOf(QStringLiteral("Data sent successfully to \"127.0.0.1\" : %1 : \"%2\"")
                                      .arg(second.localPort())
                                      .arg(hex));
        QVERIFY(a >= 0);
        QVERIFY(b > a);
        QTRY_COMPARE_WITH_TIMEOUT(first.bytesAvailable(), qint64(reply.size()), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(second.bytesAvailable(), qint64(reply.size()), 10000);
        QCOMPARE(first.readAll(), reply);
        QCOMPARE(second.readAll(), reply);
    }

    void aFailingClientDoesNotStopTheOthers()
    {
        QTcpSocket &first = *client;
        QTcpSocket second;
        QVERIFY(connectClient(second));
        QSignalSpy errors(server.get(), &TcpServer::errorOccurred);
        // After the reset, waitForKernel sees it on the server side before the event loop runs, so
        // the server's socket still looks connected and the write to it fails.
        resetConnection(first);
        QVERIFY(waitForKernel(onServer));
        const QByteArray reply(17, '\x5a');
        // The call returns false because one client failed, yet the second client still receives
        // the reply.
        QVERIFY(!server->sendToClients(reply));
        QStringList texts;
        for (const auto &arguments : errors)
            texts << arguments.at(0).toString();
        QVERIFY2(texts.contains(QStringLiteral("Write timeout")), qPrintable(texts.join(QLatin1Char('|'))));
        QTRY_COMPARE_WITH_TIMEOUT(second.bytesAvailable(), qint64(reply.size()), 10000);
        QCOMPARE(second.readAll(), reply);
        // The broken client has left the list; the next reply goes through.
        QTRY_VERIFY_WITH_TIMEOUT(server->sendToClients(reply), 10000);
    }

    void sendingWithoutClientsSucceeds()
    {
        TcpServer fresh;
        QSignalSpy errors(&fresh, &TcpServer::errorOccurred);
        // With no clients the call returns true, both before and after the server starts, and
        // emits no error.
        QVERIFY(fresh.sendToClients(QByteArray(17, '\0')));
        QVERIFY(fresh.start(QStringLiteral("127.0.0.1"), 0, 30));
        QVERIFY(fresh.sendToClients(QByteArray(17, '\0')));
        QCOMPARE(errors.count(), 0);
    }

    void sendingToAMissingClientFails()
    {
        TcpServer fresh;
        QSignalSpy errors(&fresh, &TcpServer::errorOccurred);
        QTcpSocket unconnected;
        // A null pointer and a never-connected socket both count as not connected, and each one
        // emits the same error once.
        QVERIFY(!fresh.sendToClient(QByteArray("x"), nullptr));
        QVERIFY(!fresh.sendToClient(QByteArray("x"), &unconnected));
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Cannot send data: client is not connected"));
        QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Cannot send data: client is not connected"));
    }

    void socketErrorIsReported()
    {
        // Read while the client is still connected, for the expected texts.
        const quint16 clientPort = client->localPort();
        QSignalSpy errors(server.get(), &TcpServer::errorOccurred);
        QSignalSpy disconnected(server.get(), &TcpServer::clientDisconnected);
        LogCapture log;
        // An orderly close by the peer must yield exactly one errorOccurred, with the client's
        // address and port in it, as well as the disconnect log line.
        client->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
        QCOMPARE(errors.count(), 1);
        const QString message = errors.at(0).at(0).toString();
        QVERIFY2(message.startsWith(QStringLiteral("Socket error for client 127.0.0.1:%1 - ").arg(clientPort)),
                 qPrintable(message));
        QVERIFY(log.indexOf(QLatin1Char('"') + message + QLatin1Char('"')) >= 0);
        QVERIFY(log.indexOf(QStringLiteral("Client disconnected: \"127.0.0.1\" : %1").arg(clientPort)) >= 0);
    }

    void stopWithConnectedClients()
    {
        QTcpSocket &first = *client;
        QTcpSocket second;
        QVERIFY(connectClient(second));
        QSignalSpy disconnected(server.get(), &TcpServer::clientDisconnected);
        QSignalSpy closed(server.get(), &TcpServer::serverClosed);
        // stop must emit one clientDisconnected per client and one serverClosed synchronously; the
        // socket objects may go later, hence the retry, and a second stop emits nothing.
        server->stop();
        QCOMPARE(disconnected.count(), 2);
        QCOMPARE(closed.count(), 1);
        QCOMPARE(listeningPort(*server), quint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(first.state(), QAbstractSocket::UnconnectedState, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server->findChildren<QTcpSocket *>().size(), 0, 10000);
        server->stop();
        QCOMPARE(closed.count(), 1);
    }

    void stopWhileAReplyIsStillQueuedDeletesTheSocket()
    {
        // Unwritten bytes keep the socket closing instead of disconnected.
        onServer->write(QByteArray(17, 'x'));
        QSignalSpy closed(server.get(), &TcpServer::serverClosed);
        // The queued bytes must not delay removal: the child socket is gone at once with no retry,
        // and a later send finds no clients and succeeds.
        server->stop();
        QCOMPARE(closed.count(), 1);
        QCOMPARE(server->findChildren<QTcpSocket *>().size(), 0);
        QVERIFY(server->sendToClients(QByteArray(1, 'y')));
    }

    void stopWhenNotListening()
    {
        TcpServer fresh;
        QSignalSpy closed(&fresh, &TcpServer::serverClosed);
        // A server that never started emits no serverClosed.
        fresh.stop();
        QCOMPARE(closed.count(), 0);
    }

    void oneDataReceivedPerReadyRead()
    {
        QSignalSpy received(server.get(), &TcpServer::dataReceived);
        QSignalSpy readyRead(onServer, &QTcpSocket::readyRead);
        LogCapture log;

        // Three writes land in the kernel before the server looks: one chunk.
        QByteArray sent;
        // Each part is flushed separately, but all three sit in the kernel before the event loop
        // runs, so one readyRead must carry all 16 bytes as one dataReceived.
        for (const char *part : {"\x01\x02\x03\x04\x05", "\x06\x07\x08\x09\x0a\x0b", "\x0c\x0d\x0e\x0f\x10"}) {
            client->write(part);
            sent += part;
            QVERIFY(client->waitForBytesWritten(5000));
        }
        QVERIFY(waitForKernel(onServer));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
        QCOMPARE(received.at(0).at(0).toByteArray(), sent);
        QCOMPARE(readyRead.count(), 1);
        QVERIFY(log.indexOf(QStringLiteral("Received data from \"127.0.0.1\" : %1 : \"%2\"")
                                .arg(client->localPort())
                                .arg(QString::fromLatin1(sent.toHex())))
                >= 0);

        // A frame split in two arrives as two chunks.
        client->write(QByteArray(10, 'a'));
        QVERIFY(client->waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
        client->write(QByteArray(6, 'b'));
        QVERIFY(client->waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 10000);
        QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray(10, 'a'));
        QCOMPARE(received.at(2).at(0).toByteArray(), QByteArray(6, 'b'));
        QCOMPARE(readyRead.count(), received.count());
    }

    // A receiver that answers at once waits for its write inside readyRead;
    // bytes the wait reads on arrive with no readyRead of their own and used
    // to sit in the socket until the client sent more.
    void bytesReadDuringAnImmediateReplyAreDelivered()
    {
        QByteArray received;
        bool sentSecond = false;
        // The lambda runs inside the server's read handling: it sends the second 16 bytes and
        // waits for them, then replies with 17 bytes, so 32 bytes must come in and two replies go
        // out.
        connect(server.get(), &TcpServer::dataReceived, server.get(), [&](const QByteArray &data) {
            received += data;
            if (!sentSecond) {
                sentSecond = true;
                client->write(QByteArray(16, 'b'));
                client->waitForBytesWritten(5000);
            }
            server->sendToClients(QByteArray(17, 'r'));
        });
        client->write(QByteArray(16, 'a'));
        QVERIFY(client->waitForBytesWritten(5000));
        QSignalSpy errors(server.get(), &TcpServer::errorOccurred);
        QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray(16, 'a') + QByteArray(16, 'b'), 10000);
        // Two 17-byte replies make 34.
        QTRY_COMPARE_WITH_TIMEOUT(client->bytesAvailable(), qint64(34), 10000);
        QCOMPARE(errors.count(), 0);
    }

    // A receiver that replies at once, with the client sending its next
    // request as soon as the reply is out: the write wait reads the next
    // request and runs the receiver inside itself. The inner reply used to
    // make the outer wait sit out its full second and report "Write timeout"
    // for bytes that had been sent.
    void immediateRepliesToAPipeliningClient()
    {
        QSignalSpy errors(server.get(), &TcpServer::errorOccurred);
        int requests = 0;
        connect(server.get(), &TcpServer::dataReceived, server.get(), [&](const QByteArray &data) {
            // One readyRead may hold several 4-byte requests, so each is counted; requests 1 to 19
            // send another, the 20th does not, giving 20 replies of 4 bytes, that is 80.
            for (int i = 0; i < data.size() / 4; ++i) {
                ++requests;
                if (requests < 20) {
                    client->write("next");
                    client->waitForBytesWritten(5000);
                }
                server->sendToClients("done");
            }
        });
        client->write("next");
        QTRY_COMPARE_WITH_TIMEOUT(requests, 20, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(client->bytesAvailable(), qint64(80), 10000);
        // A write wait that sat out its time-out would have reported it.
        QCOMPARE(errors.count(), 0);
    }

    void halfAFrameThenDisconnect()
    {
        QSignalSpy received(server.get(), &TcpServer::dataReceived);
        QSignalSpy disconnected(server.get(), &TcpServer::clientDisconnected);
        // The six bytes must arrive as one dataReceived even though the client is destroyed
        // straight after disconnecting; after that, sending finds no clients and succeeds, and new
        // clients are still accepted.
        client->write(QByteArray::fromHex("fa5a53ff0102"));
        QVERIFY(client->waitForBytesWritten(5000));
        client->disconnectFromHost();
        client.reset();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray::fromHex("fa5a53ff0102"));
        QVERIFY(server->sendToClients(QByteArray(17, '\0')));
        QTcpSocket next;
        QVERIFY(connectClient(next));
    }

    void manyConnectAbortCycles()
    {
        TcpServer fresh;
        QVERIFY(fresh.start(QStringLiteral("127.0.0.1"), 0, 30));
        QSignalSpy connected(&fresh, &TcpServer::clientConnected);
        QSignalSpy disconnected(&fresh, &TcpServer::clientDisconnected);
        // Taken after start and before the cycles, so every accepted socket must be released for
        // the count to come back to it.
        const int before = openDescriptors();
        LogCapture log; // keeps the output short
        for (int i = 0; i < 200; ++i) {
            // This local shadows the member client on purpose; even rounds close with an orderly
            // abort, odd rounds with a reset.
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, listeningPort(fresh));
            QVERIFY(client.waitForConnected(5000));
            if (i % 2)
                resetConnection(client);
            else
                client.abort();
            // Every 20th round lets the server accept the connections waiting so far; the rest
            // wait in the listen queue.
            if (i % 20 == 0)
                QCoreApplication::processEvents();
        }
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 200, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 200, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(fresh.findChildren<QTcpSocket *>().size(), 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors() <= before, 20000);
        QTcpSocket last;
        QVERIFY(connectClient(fresh, last));
        last.write("ok");
        // The spy is made after the write but before the event loop runs, so the reply's
        // dataReceived is still caught.
        QSignalSpy received(&fresh, &TcpServer::dataReceived);
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    }

    void everyAcceptedSocketHasLowDelay()
    {
        // Without it a reply that follows an unacknowledged one waits for the
        // host's next packet or its delayed acknowledgement.
        QSignalSpy connected(server.get(), &TcpServer::clientConnected);
        QTcpSocket clients[3];
        for (QTcpSocket &client : clients) {
            client.connectToHost(QHostAddress::LocalHost, listeningPort(*server));
            QVERIFY(client.waitForConnected(5000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 3, 10000);
        for (const QList<QVariant> &arguments : qAsConst(connected)) {
            auto *socket = arguments.at(0).value<QTcpSocket *>();
            int option = 0;
            socklen_t size = sizeof option;
            // getsockopt reads TCP_NODELAY straight from each accepted descriptor; a nonzero value
            // means it is set.
            QCOMPARE(::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &option, &size), 0);
            QVERIFY(option != 0);
        }
    }

    void aBurstIsDeliveredWholeWhileReadingStaysBounded()
    {
        // A sender that writes far more than the consumer takes: reading
        // pauses while the backlog is full, so the burst waits in the sender's
        // kernel buffers, and every byte still arrives in order.
        std::size_t unconsumed = 0;
        std::size_t peak = 0;
        qint64 received = 0;
        qint64 mismatches = 0;
        // The server gets a callback that reports how much the consumer still holds, together with
        // the limit; the handler below checks every byte against the pattern at its absolute
        // offset.
        server->setReceiveBacklog([&] { return unconsumed; }, BacklogLimit);
        connect(server.get(), &TcpServer::dataReceived, this, [&](const QByteArray &data) {
            for (int i = 0; i < data.size(); ++i)
                mismatches += quint8(data.at(i)) != patternByte(received + i);
            received += data.size();
            unconsumed += std::size_t(data.size());
            peak = std::max(peak, unconsumed);
        });

        LogCapture log; // one hex line per chunk is no use here
        // Made only after the handler and the backlog are set, so no byte can be read outside the
        // limit.
        BurstSender sender(listeningPort(*server), BurstSize);
        QTRY_VERIFY_WITH_TIMEOUT(unconsumed > BacklogLimit, 20000);
        // The consumer holds: nothing more may be read however long it holds.
        QTest::qWait(300);
        // While nothing is consumed, reading must stop within one read past the limit: at most 2 ×
        // 64 KiB = 128 KiB, and the 32 MiB burst cannot have finished.
        QVERIFY2(peak <= 2 * BacklogLimit, qPrintable(QStringLiteral("read ahead %1 bytes").arg(peak)));
        QVERIFY(!sender.finished());

        QTimer consumer;
        // Every millisecond drains up to 512 KiB, clamped so that unconsumed never wraps below
        // zero.
        connect(&consumer, &QTimer::timeout, this, [&] { unconsumed -= std::min(unconsumed, std::size_t(512 * 1024)); });
        consumer.start(1);
        // The whole burst must arrive, with no pattern mismatches and the same peak limit over the
        // full run.
        QTRY_COMPARE_WITH_TIMEOUT(received, qint64(BurstSize), 120000);
        QVERIFY(sender.join());
        QCOMPARE(mismatches, qint64(0));
        QVERIFY2(peak <= 2 * BacklogLimit, qPrintable(QStringLiteral("read ahead %1 bytes").arg(peak)));
    }

    void bytesOfAPausedClientThatLeavesAreDelivered()
    {
        // Starts above the limit and is never lowered, so reading is paused from the outset.
        std::size_t unconsumed = BacklogLimit + 1;
        QByteArray received;
        server->setReceiveBacklog([&] { return unconsumed; }, BacklogLimit);
        connect(server.get(), &TcpServer::dataReceived, this, [&](const QByteArray &data) { received += data; });
        QSignalSpy disconnected(server.get(), &TcpServer::clientDisconnected);

        const QByteArray last(10000, 'k');
        client->write(last);
        QVERIFY(client->waitForBytesWritten(5000));
        client->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
        // The bytes must still be delivered when the client leaves, although reading stayed
        // paused.
        QCOMPARE(received, last);
    }
};

// The GUI-less main needs no display; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTcpServer)
#include "tst_tcpserver.moc"
