#pragma once

#include "shared/discovery/deviceinfo.h"
#include "shared/discovery/discoveryprotocol.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QEventLoop;
class QThread;
class QUdpSocket;

// The requester side of the discovery protocol: broadcasts the query, keeps a
// table of the cards it heard of, and sends the set commands. Every operation
// blocks its caller; scanDevices works on any thread, with or without an
// event loop.
class DeviceManager : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    static constexpr int ScanPollMs = 100;
    static constexpr int AnswerTimeoutMs = 2000;
    static constexpr qint64 ExpirySeconds = 300;

    // Throws std::runtime_error("Failed to bind socket") when the socket
    // cannot be bound.
    explicit DeviceManager(const QHostAddress &target = QHostAddress::Broadcast,
                           quint16 targetPort = DiscoveryProtocol::Port, QObject *parent = nullptr);
    ~DeviceManager() override;

    QList<DeviceInfo> scanDevices(int timeoutMs);
    bool getDevice(const QString &mac, DeviceInfo &out);
    bool setIP(const QString &mac, const QString &ip);
    bool setMAC(const QString &mac, const QString &newMac);
    bool setGateway(const QString &mac, const QString &gateway);
    bool setSubnetMask(const QString &mac, const QString &mask);

    // The clock that stamps lastSeen and drives expiry; the local wall clock
    // unless replaced.
    void setClock(Clock clock);

    // Drops the socket if it belongs to the calling thread, so that nothing
    // stays tied to a thread about to end; the next operation binds anew.
    void releaseSocket();
    // The thread the socket works in; null when there is none.
    QThread *socketThread() const;

signals:
    void deviceUpdated(DeviceInfo device);
    void errorOccurred(QString error);

private:
    // A set command waiting for its answer.
    struct PendingCommand
    {
        DiscoveryProtocol::Command command;
        QString mac;
        QString value;
        std::optional<bool> result;
        QEventLoop *loop = nullptr;
        // A command whose wait this one interrupted (sent from its event loop).
        PendingCommand *outer = nullptr;
    };

    void updateDevice(const DeviceInfo &info);
    void removeStaleDevices();
    bool setValue(DiscoveryProtocol::Command command, const QString &mac, const QString &value,
                  QString DeviceInfo::*field);
    std::optional<bool> sendCommand(DiscoveryProtocol::Command command, const QString &mac,
                                    const QString &value);
    bool waitForResponse(int timeoutMs);
    bool waitForDatagram(int timeoutMs);
    void readDatagrams();
    bool offerToPending(const QByteArray &datagram);
    QDateTime now() const;
    bool useSocketOfThisThread();

    // Made in the thread that uses it; replaced when a call comes from
    // another thread (the board panel searches on successive worker threads).
    std::unique_ptr<QUdpSocket> socket;
    QMutex mutex;
    QMap<QString, DeviceInfo> devices;
    QHostAddress target;
    quint16 targetPort;
    Clock clock;
    PendingCommand *pending = nullptr;
    QMap<QString, DeviceInfo> *activeScan = nullptr;
};
