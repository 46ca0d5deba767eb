#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QHostAddress;

// "02:DE:" and four octets: random, bits 8-15 of the millisecond clock,
// random, bits 0-7 of it.
QString generateMacAddress();

// The virtual board's network identity and its UDP configuration responder:
// answers the discovery query and the four set commands like a real card.
class MCUDevice : public QObject
{
    Q_OBJECT

public:
    MCUDevice(const QString &mac, const QString &ip, const QString &mask, const QString &gateway,
              quint16 port, QObject *parent = nullptr);
    ~MCUDevice() override;

    bool start(const QString &ip);
    void stop();

    QString macAddress() const;
    QString ipAddress() const;
    QString gateway() const;
    bool isRunning() const;

    // Called after every successful set command with the MAC after it.
    std::function<void(const QString &mac)> onConfigChanged;

public slots:
    void handleReadyRead();

private:
    struct Private;

    void processCommand(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);

    std::unique_ptr<Private> d;
};
