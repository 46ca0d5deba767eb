#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <functional>

class QTcpServer;
class QTcpSocket;

// Listens on one address and port, passes every chunk a client sends on
// through dataReceived, and writes reply bytes to every connected client. It
// moves bytes only; frames are the engine's business.
class TcpServer : public QObject
{
    Q_OBJECT

public:
    explicit TcpServer(QObject *parent = nullptr);
    ~TcpServer() override;

    bool start(const QString &address, quint16 port, int maxPending);
    void stop();
    bool sendToClients(const QByteArray &data);
    bool sendToClient(const QByteArray &data, QTcpSocket *socket);

    // Bounds how far reading runs ahead of the consumer of dataReceived:
    // while backlog() reports more than limit bytes not yet consumed, no
    // client is read, and TCP's flow control holds the rest in the senders.
    // Every byte read is still delivered, in order.
    void setReceiveBacklog(std::function<std::size_t()> backlog, std::size_t limit);

signals:
    void dataReceived(QByteArray data);
    void errorOccurred(QString error);
    void serverStarted();
    void serverClosed();
    void clientConnected(QTcpSocket *socket);
    void clientDisconnected(QTcpSocket *socket);

private slots:
    void handleNewConnection();
    void handleReadyRead();
    void handleDisconnected();
    void handleError(QAbstractSocket::SocketError socketError);

private:
    void receiveFrom(QTcpSocket *socket);
    void deliver(QTcpSocket *socket, const QByteArray &data);
    bool backlogFull() const;
    void resumePaused();

    QTcpServer *server;
    QList<QTcpSocket *> clients;
    std::function<std::size_t()> backlog;
    std::size_t backlogLimit = 0;
    QList<QTcpSocket *> paused;
    QTimer resumeTimer;
};
