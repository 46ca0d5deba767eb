#include "shared/discovery/devicemanager.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <stdexcept>
#include <utility>

using DiscoveryProtocol::Command;

DeviceManager::DeviceManager(const QHostAddress &target, quint16 targetPort, QObject *parent)
    : QObject(parent), target(target), targetPort(targetPort)
{
    qRegisterMetaType<DeviceInfo>();
    if (!useSocketOfThisThread())
        throw std::runtime_error("Failed to bind socket");
}

DeviceManager::~DeviceManager() = default;

bool DeviceManager::useSocketOfThisThread()
{
    // A socket works only in its own thread: its notifier and its signals
    // belong there, and that thread may be gone.
    // Qt closes a UDP socket whose send failed (no route for the broadcast)
    // at the next wait; such a socket is replaced like a foreign one.
    if (socket && socket->thread() == QThread::currentThread()
        && socket->state() == QAbstractSocket::BoundState)
        return true;
    auto fresh = std::make_unique<QUdpSocket>();
    if (!fresh->bind(QHostAddress::Any, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        qDebug() << "Failed to bind socket:" << fresh->errorString();
        return false;
    }
    std::unique_ptr<QUdpSocket> old = std::exchange(socket, std::move(fresh));
    // Another thread still running may be inside one of its calls right now.
    QThread *home = old ? old->thread() : nullptr;
    if (home && home != QThread::currentThread() && !home->isFinished())
        old.release()->deleteLater();
    return true;
}

void DeviceManager::releaseSocket()
{
    if (socket && socket->thread() == QThread::currentThread())
        socket.reset();
}

QThread *DeviceManager::socketThread() const
{
    return socket ? socket->thread() : nullptr;
}

void DeviceManager::setClock(Clock clock)
{
    this->clock = std::move(clock);
}

QDateTime DeviceManager::now() const
{
    return clock ? clock() : QDateTime::currentDateTime();
}

QList<DeviceInfo> DeviceManager::scanDevices(int timeoutMs)
{
    if (!useSocketOfThisThread())
        return {};
    socket->writeDatagram(DiscoveryProtocol::queryRequest(), target, targetPort);
    QElapsedTimer started;
    started.start();
    QMap<QString, DeviceInfo> found;
    QMap<QString, DeviceInfo> *outer = activeScan;
    activeScan = &found;
    do {
        if (!waitForDatagram(ScanPollMs))
            continue;
        readDatagrams();
    } while (started.elapsed() < timeoutMs);
    activeScan = outer;
    removeStaleDevices();
    return found.values();
}

bool DeviceManager::waitForDatagram(int timeoutMs)
{
    if (!useSocketOfThisThread()) {
        // No socket to wait on: wait out the step rather than spin.
        QThread::msleep(ulong(timeoutMs));
        return false;
    }
    if (socket->waitForReadyRead(timeoutMs))
        return true;
    return socket->state() == QAbstractSocket::BoundState && socket->hasPendingDatagrams();
}

void DeviceManager::readDatagrams()
{
    while (socket->state() == QAbstractSocket::BoundState && socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        const QByteArray payload = datagram.data();
        // A scan started while a set command waits (from an event of the
        // nested loop) must not swallow that command's answer.
        if (offerToPending(payload) || !activeScan)
            continue;
        const auto identity = DiscoveryProtocol::parseInfoReply(payload);
        if (!identity)
            continue;
        DeviceInfo info;
        info.mac = identity->mac;
        info.ip = identity->ip;
        info.subnetMask = identity->subnetMask;
        info.gateway = identity->gateway;
        info.port = DiscoveryProtocol::Port;
        info.isOnline = true;
        info.lastSeen = now();
        updateDevice(info);
        activeScan->insert(info.mac, info);
    }
}

bool DeviceManager::offerToPending(const QByteArray &datagram)
{
    // The innermost command first, then those whose waits it interrupted.
    for (PendingCommand *command = pending; command; command = command->outer) {
        if (command->result)
            continue;
        const auto result = DiscoveryProtocol::setReplyResult(datagram, command->command, command->mac, command->value);
        if (!result)
            continue;
        command->result = result;
        if (command->loop)
            command->loop->quit();
        return true;
    }
    return false;
}

bool DeviceManager::getDevice(const QString &mac, DeviceInfo &out)
{
    QMutexLocker locker(&mutex);
    const auto it = devices.constFind(mac);
    if (it == devices.constEnd())
        return false;
    out = it.value();
    return true;
}

void DeviceManager::updateDevice(const DeviceInfo &info)
{
    QMutexLocker locker(&mutex);
    devices.insert(info.mac, info);
    emit deviceUpdated(info);
}

void DeviceManager::removeStaleDevices()
{
    QMutexLocker locker(&mutex);
    const QDateTime current = now();
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->lastSeen.msecsTo(current) > ExpirySeconds * 1000)
            it = devices.erase(it);
        else
            ++it;
    }
}

bool DeviceManager::setIP(const QString &mac, const QString &ip)
{
    return setValue(Command::SetIp, mac, ip, &DeviceInfo::ip);
}

bool DeviceManager::setGateway(const QString &mac, const QString &gateway)
{
    return setValue(Command::SetGateway, mac, gateway, &DeviceInfo::gateway);
}

bool DeviceManager::setSubnetMask(const QString &mac, const QString &mask)
{
    return setValue(Command::SetSubnetMask, mac, mask, &DeviceInfo::subnetMask);
}

bool DeviceManager::setMAC(const QString &mac, const QString &newMac)
{
    DeviceInfo info;
    if (!getDevice(mac, info)) {
        qDebug() << "Device not found:" << mac;
        return false;
    }
    const auto result = sendCommand(Command::SetMac, mac, newMac);
    if (!result) {
        qDebug() << "Failed to send command";
        return false;
    }
    if (!*result)
        return false;
    QMutexLocker locker(&mutex);
    devices.remove(mac);
    info.mac = newMac;
    info.lastSeen = now();
    devices.insert(newMac, info);
    emit deviceUpdated(info);
    return true;
}

bool DeviceManager::setValue(Command command, const QString &mac, const QString &value,
                             QString DeviceInfo::*field)
{
    DeviceInfo info;
    if (!getDevice(mac, info)) {
        qDebug() << "Device not found:" << mac;
        return false;
    }
    const auto result = sendCommand(command, mac, value);
    if (!result) {
        qDebug() << "Failed to send command";
        return false;
    }
    if (!*result)
        return false;
    // The entry as it is now: a command sent during our wait may have
    // changed another field of it.
    getDevice(mac, info);
    info.*field = value;
    info.lastSeen = now();
    updateDevice(info);
    return true;
}

std::optional<bool> DeviceManager::sendCommand(Command command, const QString &mac, const QString &value)
{
    if (!useSocketOfThisThread())
        return std::nullopt;
    // Whatever is queued now (late answers to a scan, strays) cannot be the
    // answer to a command not yet sent; it may answer one still waiting.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        offerToPending(datagram.data());
    }
    PendingCommand *outer = pending;
    PendingCommand waiting{command, mac, value, std::nullopt, nullptr, outer};
    pending = &waiting;
    socket->writeDatagram(DiscoveryProtocol::setRequest(command, mac, value), target, targetPort);
    waitForResponse(AnswerTimeoutMs);
    pending = outer;
    return waiting.result;
}

bool DeviceManager::waitForResponse(int timeoutMs)
{
    // A thread without an event dispatcher waits on the socket instead of in
    // a nested event loop.
    const bool eventDriven = QAbstractEventDispatcher::instance() != nullptr;
    if (!eventDriven) {
        QElapsedTimer started;
        started.start();
        while (!pending->result) {
            const qint64 remaining = timeoutMs - started.elapsed();
            if (remaining <= 0)
                break;
            if (waitForDatagram(int(std::min<qint64>(remaining, ScanPollMs))))
                readDatagrams();
        }
        return pending->result.has_value();
    }

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may end the wait up to 5 % early.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto readConnection = connect(socket.get(), &QUdpSocket::readyRead, &loop, [this] { readDatagrams(); });
    pending->loop = &loop;
    timer.start(timeoutMs);
    // An answer may already be waiting; readyRead would come only later.
    readDatagrams();
    if (!pending->result)
        loop.exec();
    disconnect(readConnection);
    pending->loop = nullptr;
    return pending->result.has_value();
}
