/*
 * Gives the virtual board its network identity and answers configuration datagrams on a UDP port.
 * The constructor fills an empty MAC with a random one and an empty IP or mask with defaults.
 * start binds a socket on every interface, and each readyRead drains the pending datagrams through
 * processCommand. processCommand asks DiscoveryProtocol for an answer, sends any reply back and
 * adopts a changed identity before calling onConfigChanged. The handling flag lets stop, when
 * called from that callback, defer the socket's deletion.
 */
#include "boardsim/net/mcudevice.h"

#include "shared/discovery/discoveryprotocol.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// One generator for the process, seeded once; the mutex serialises draws from several threads.
int randomOctet()
{
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> octet(0, 255);
    std::lock_guard<std::mutex> guard(lock);
    return octet(generator);
}

QString octetText(int value)
{
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

// Seeds a fresh generator on each call, and all six octets are random.
QString randomMacAddress()
{
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> octet(0, 255);
    int o[6];
    for (int &value : o)
        value = octet(generator);
    return QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", o[0], o[1], o[2], o[3], o[4], o[5]);
}

} // namespace

QString generateMacAddress()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const int third = randomOctet();
    const int fifth = randomOctet();
    // For ms = 0x12345, the fourth octet is (ms >> 8) & 0xFF = 0x23 and the sixth is ms & 0xFF =
    // 0x45, giving 02:DE:xx:23:yy:45 with xx and yy random.
    return QStringLiteral("02:DE:") + octetText(third) + QLatin1Char(':') + octetText(int((ms >> 8) & 0xFF))
           + QLatin1Char(':') + octetText(fifth) + QLatin1Char(':') + octetText(int(ms & 0xFF));
}

struct MCUDevice::Private
{
    // A child of the responder as well; owned here, so stop can drop it.
    std::unique_ptr<QUdpSocket> socket;
    QString mac;
    QString ip;
    QString mask;
    QString gateway;
    quint16 port = 0;
    bool running = false;
    bool handling = false;
};

MCUDevice::MCUDevice(const QString &mac, const QString &ip, const QString &mask, const QString &gateway,
                     quint16 port, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->mac = mac.isEmpty() ? randomMacAddress() : mac;
    d->ip = ip.isEmpty() ? QStringLiteral("192.168.1.100") : ip;
    d->mask = mask.isEmpty() ? QStringLiteral("255.255.255.0") : mask;
    d->gateway = gateway;
    d->port = port;
}

MCUDevice::~MCUDevice()
{
    stop();
    onConfigChanged = nullptr;
}

bool MCUDevice::start(const QString &ip)
{
    try {
        // A socket from a failed start is kept and reused, because stop returns early unless
        // running.
        if (!d->socket)
            d->socket = std::make_unique<QUdpSocket>(this);
        d->ip = ip;
        if (!d->socket->bind(QHostAddress::Any, d->port))
            throw std::runtime_error("Failed to bind socket to port " + std::to_string(d->port));
        // UniqueConnection keeps a reused socket from getting readyRead connected twice.
        connect(d->socket.get(), &QUdpSocket::readyRead, this, &MCUDevice::handleReadyRead, Qt::UniqueConnection);
        d->running = true;
        qDebug() << "MCU device started. MAC:" << d->mac << "IP:" << d->ip << "Port:" << d->port;
        return true;
    } catch (const std::exception &error) {
        qDebug() << "Error starting MCU device:" << error.what();
        stop();
        return false;
    }
}

void MCUDevice::stop()
{
    if (!d->running)
        return;
    d->running = false;
    if (d->socket) {
        d->socket->close();
        // Stopped from onConfigChanged: the socket is still emitting readyRead.
        if (d->handling)
            d->socket.release()->deleteLater();
        else
            d->socket.reset();
    }
}

QString MCUDevice::macAddress() const
{
    return d->mac;
}

QString MCUDevice::ipAddress() const
{
    return d->ip;
}

QString MCUDevice::gateway() const
{
    return d->gateway;
}

bool MCUDevice::isRunning() const
{
    return d->running;
}

void MCUDevice::handleReadyRead()
{
    // Saved and restored rather than cleared, so a call nested inside another leaves the outer
    // one's flag set.
    const bool outer = d->handling;
    d->handling = true;
    // Checking d->socket on each pass ends the loop once stop has released the socket from within
    // onConfigChanged.
    while (d->socket && d->socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = d->socket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        processCommand(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
    d->handling = outer;
}

void MCUDevice::processCommand(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    const auto answer =
        DiscoveryProtocol::answerRequest(datagram, {d->mac, d->ip, d->mask, d->gateway}, d->port);
    if (!answer)
        return;
    // Only a non-empty reply is sent, to the sender's own address and port.
    if (!answer->reply.isEmpty())
        d->socket->writeDatagram(answer->reply, sender, senderPort);
    // The new identity is stored before onConfigChanged runs, so the getters already return it.
    if (answer->changed) {
        d->mac = answer->identity.mac;
        d->ip = answer->identity.ip;
        d->mask = answer->identity.subnetMask;
        d->gateway = answer->identity.gateway;
        if (onConfigChanged)
            onConfigChanged(d->mac);
    }
    qDebug() << "Recv:" << DiscoveryProtocol::toText(datagram);
}
