#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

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

    QTcpServer *server;
    QList<QTcpSocket *> clients;
};
