#include "boardsim/net/tcpserver.h"

#include <QDebug>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

TcpServer::TcpServer(QObject *parent)
    : QObject(parent), server(new QTcpServer(this))
{
    // Polls only while a client waits for the consumer to catch up.
    resumeTimer.setInterval(1);
    connect(&resumeTimer, &QTimer::timeout, this, &TcpServer::resumePaused);
}

TcpServer::~TcpServer()
{
    stop();
    delete server;
}

bool TcpServer::start(const QString &address, quint16 port, int maxPending)
{
    if (server->isListening())
        stop();
    server->setMaxPendingConnections(maxPending);
    connect(server, &QTcpServer::newConnection, this, &TcpServer::handleNewConnection, Qt::UniqueConnection);
    if (server->listen(QHostAddress(address), port)) {
        emit serverStarted();
        qDebug() << "TCP server started on" << address << ":" << port;
        return true;
    }
    const QString message = QStringLiteral("Failed to start TCP server: %1").arg(server->errorString());
    emit errorOccurred(message);
    qDebug() << message;
    return false;
}

void TcpServer::stop()
{
    // A socket that disconnects at once leaves clients from inside the call.
    const QList<QTcpSocket *> connected = clients;
    for (QTcpSocket *socket : connected) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->disconnectFromHost();
    }
    const QList<QTcpSocket *> remaining = clients;
    clients.clear();
    paused.clear();
    resumeTimer.stop();
    for (QTcpSocket *socket : remaining) {
        // Going away now; its last signals must not reach the handlers.
        socket->disconnect(this);
        delete socket;
    }
    if (server->isListening()) {
        server->close();
        emit serverClosed();
    }
}

bool TcpServer::sendToClients(const QByteArray &data)
{
    // A failing write can abort its socket, which then leaves clients
    // synchronously: walk a copy, and skip sockets that have left meanwhile.
    const QList<QTcpSocket *> targets = clients;
    bool allSent = true;
    for (QTcpSocket *socket : targets) {
        if (!clients.contains(socket))
            continue;
        if (!sendToClient(data, socket))
            allSent = false;
    }
    return allSent;
}

bool TcpServer::sendToClient(const QByteArray &data, QTcpSocket *socket)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        emit errorOccurred(QStringLiteral("Cannot send data: client is not connected"));
        return false;
    }
    const qint64 written = socket->write(data);
    if (written == -1) {
        emit errorOccurred(QStringLiteral("Failed to write data: %1").arg(socket->errorString()));
        return false;
    }
    if (written != data.size()) {
        emit errorOccurred(QStringLiteral("Failed to write all data"));
        return false;
    }
    // The write wait also reads, and so can run a receiver that sends to the
    // same socket again. That inner send leaves its bytes to the wait already
    // running: a second wait would flush them too, and the first one would
    // then wait the full second for bytes that are long gone.
    thread_local QSet<QTcpSocket *> waiting;
    if (!waiting.contains(socket)) {
        waiting.insert(socket);
        const bool flushed = socket->waitForBytesWritten(1000);
        waiting.remove(socket);
        if (!flushed) {
            emit errorOccurred(QStringLiteral("Write timeout"));
            return false;
        }
    }
    qDebug() << "Data sent successfully to" << socket->peerAddress().toString() << ":" << socket->peerPort()
             << ":" << data.toHex();
    return true;
}

void TcpServer::handleNewConnection()
{
    QTcpSocket *socket = server->nextPendingConnection();
    if (!socket)
        return;
    // Replies are small and the host waits for them: without this a reply
    // that follows an unacknowledged one waits for the host's next packet.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Qt itself reads no further ahead than this, so a paused client's bytes
    // stay in the kernel, where they hold back the sender.
    if (backlog)
        socket->setReadBufferSize(qint64(backlogLimit));
    connect(socket, &QTcpSocket::readyRead, this, &TcpServer::handleReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &TcpServer::handleDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpServer::handleError);
    clients.append(socket);
    emit clientConnected(socket);
    qDebug() << "New client connected:" << socket->peerAddress().toString() << ":" << socket->peerPort();
}

void TcpServer::handleReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    receiveFrom(socket);
}

void TcpServer::setReceiveBacklog(std::function<std::size_t()> gauge, std::size_t limit)
{
    backlog = std::move(gauge);
    backlogLimit = limit;
    for (QTcpSocket *socket : qAsConst(clients))
        socket->setReadBufferSize(backlog ? qint64(limit) : 0);
}

bool TcpServer::backlogFull() const
{
    return backlog && backlog() > backlogLimit;
}

void TcpServer::resumePaused()
{
    while (!paused.isEmpty() && !backlogFull()) {
        QTcpSocket *socket = paused.takeFirst();
        if (clients.contains(socket) && socket->bytesAvailable() > 0)
            receiveFrom(socket);
    }
    if (paused.isEmpty())
        resumeTimer.stop();
}

void TcpServer::receiveFrom(QTcpSocket *socket)
{
    if (backlogFull()) {
        if (!paused.contains(socket))
            paused.append(socket);
        resumeTimer.start();
        return;
    }
    deliver(socket, socket->readAll());
    // A write wait inside a receiver (a reply sent at once) reads on into the
    // socket's buffer while readyRead is still being emitted, and Qt does not
    // emit it again for those bytes: pick them up from the event loop.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, [this, socket] {
            if (socket->bytesAvailable() > 0 && clients.contains(socket))
                receiveFrom(socket);
        });
}

void TcpServer::deliver(QTcpSocket *socket, const QByteArray &data)
{
    emit dataReceived(data);
    qDebug() << "Received data from" << socket->peerAddress().toString() << ":" << socket->peerPort() << ":"
             << data.toHex();
}

void TcpServer::handleDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // What the client sent before it went is delivered, backlog or not: the
    // socket's buffer is bounded, and nothing read may be lost.
    paused.removeAll(socket);
    if (socket->bytesAvailable() > 0)
        deliver(socket, socket->readAll());
    clients.removeOne(socket);
    emit clientDisconnected(socket);
    qDebug() << "Client disconnected:" << socket->peerAddress().toString() << ":" << socket->peerPort();
    socket->deleteLater();
}

void TcpServer::handleError(QAbstractSocket::SocketError socketError)
{
    Q_UNUSED(socketError)
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const QString message = QStringLiteral("Socket error for client %1:%2 - %3")
                                .arg(socket->peerAddress().toString())
                                .arg(socket->peerPort())
                                .arg(socket->errorString());
    emit errorOccurred(message);
    qDebug() << message;
}
