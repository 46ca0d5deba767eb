/*
 * Serves fake network cards on a loopback UDP socket that lives on a worker thread. The
 * constructor creates and binds the socket there. Each datagram is recorded under the mutex and
 * then answered by the script or, when there is none, by the card table. Accessors called from the
 * test thread read copies taken under the same mutex. A set command first runs the test's
 * callback, then updates the matching card and, after any configured delay, replies with success
 * or a format error.
 */
#include "tests/support/fakecards.h"

#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QStringList>
#include <QUdpSocket>

#include <algorithm>

namespace {

QString keywordOf(const QByteArray &request)
{
    // The text before the first ';', or the whole request when it has none.
    return QString::fromUtf8(request).section(QLatin1Char(';'), 0, 0);
}

bool isSetCommand(const QString &keyword)
{
    static const QStringList setKeywords{QStringLiteral("CMD:SET_IP"), QStringLiteral("CMD:SET_MAC"),
                                         QStringLiteral("CMD:SET_SUBNETMASK"), QStringLiteral("CMD:SET_GATEWAY")};
    return setKeywords.contains(keyword);
}

} // namespace

FakeCards::FakeCards()
    : FakeCards(Script())
{
}

FakeCards::FakeCards(Script script)
    : script(std::move(script))
    , context(new QObject)
{
    context->moveToThread(&thread);
    // Deleting the context when the thread finishes also deletes the socket, its child.
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
    // The socket is created inside the thread through a blocking call, so it lives there, its
    // readyRead runs readPending on that thread, and port() is already set when the constructor
    // returns.
    QMetaObject::invokeMethod(
        context,
        [this] {
            socket = new QUdpSocket(context);
            if (socket->bind(QHostAddress(QHostAddress::LocalHost), 0))
                boundPort = socket->localPort();
            QObject::connect(socket, &QUdpSocket::readyRead, context, [this] { readPending(); });
        },
        Qt::BlockingQueuedConnection);
}

FakeCards::~FakeCards()
{
    thread.quit();
    thread.wait();
}

QList<QByteArray> FakeCards::requests() const
{
    QMutexLocker locker(&mutex);
    return received;
}

quint16 FakeCards::lastSenderPort() const
{
    QMutexLocker locker(&mutex);
    return senderPort;
}

int FakeCards::queriesReceived() const
{
    const QList<QByteArray> all = requests();
    return int(std::count_if(all.begin(), all.end(), [](const QByteArray &request) {
        return keywordOf(request) == QLatin1String("CMD:GET_INFO");
    }));
}

int FakeCards::setCommandsReceived() const
{
    const QList<QByteArray> all = requests();
    return int(std::count_if(all.begin(), all.end(),
                             [](const QByteArray &request) { return isSetCommand(keywordOf(request)); }));
}

void FakeCards::addCard(const Card &card)
{
    QMutexLocker locker(&mutex);
    cards.append(card);
}

FakeCards::Card FakeCards::card(const QString &mac) const
{
    QMutexLocker locker(&mutex);
    for (const Card &card : cards) {
        if (card.mac == mac)
            return card;
    }
    // When no card matches, the result is a default Card: empty strings, with answering true.
    return {};
}

void FakeCards::setAnswering(const QString &mac, bool answering)
{
    QMutexLocker locker(&mutex);
    // Every card with that MAC is changed, not only the first.
    for (Card &card : cards) {
        if (card.mac == mac)
            card.answering = answering;
    }
}

void FakeCards::setOnSetCommand(std::function<void()> callback)
{
    QMutexLocker locker(&mutex);
    onSetCommand = std::move(callback);
}

void FakeCards::readPending()
{
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram request = socket->receiveDatagram();
        {
            // Only the recording is locked here; answerFromTable takes the lock on its own, and
            // the replies are sent unlocked.
            QMutexLocker locker(&mutex);
            received << request.data();
            senderPort = quint16(request.senderPort());
        }
        const QList<Reply> replies = script ? script(request.data()) : answerFromTable(request.data());
        for (const Reply &reply : replies) {
            // The sleep blocks this thread, so later datagrams wait in the socket until every
            // reply to this one has gone out.
            if (reply.delayMs > 0)
                QThread::msleep(reply.delayMs);
            socket->writeDatagram(reply.data, request.senderAddress(), quint16(request.senderPort()));
        }
    }
}

QList<FakeCards::Reply> FakeCards::answerFromTable(const QByteArray &request)
{
    const QStringList fields = QString::fromUtf8(request).split(QLatin1Char(';'));
    const QString keyword = fields.value(0);
    QList<Reply> replies;
    // Each answering card gives one info reply with no delay; keywords that are neither a query
    // nor a set command get no reply.
    if (keyword == QLatin1String("CMD:GET_INFO")) {
        QMutexLocker locker(&mutex);
        for (const Card &card : qAsConst(cards)) {
            if (card.answering)
                replies << Reply{0, QStringList{QStringLiteral("RESP:INFO"), card.mac, card.ip, card.subnetMask,
                                                card.gateway, QStringLiteral("23456")}
                                        .join(QLatin1Char(';'))
                                        .toUtf8()};
        }
        return replies;
    }
    if (!isSetCommand(keyword))
        return replies;
    // The callback is copied under the lock and run outside it, so it may call addCard or
    // setAnswering without deadlocking on the non-recursive mutex.
    std::function<void()> callback;
    {
        QMutexLocker locker(&mutex);
        callback = onSetCommand;
    }
    if (callback)
        callback();
    const QByteArray answer = answerSet(keyword, fields.value(1), fields.value(2));
    // An empty answer means no answering card has that MAC, and the request goes unanswered.
    if (!answer.isEmpty())
        replies << Reply{setReplyDelayMs.load(), answer};
    return replies;
}

QByteArray FakeCards::answerSet(const QString &keyword, const QString &mac, const QString &value)
{
    QMutexLocker locker(&mutex);
    Card *card = nullptr;
    // With duplicate MACs, the last answering match is the one changed.
    for (Card &candidate : cards) {
        if (candidate.mac == mac && candidate.answering)
            card = &candidate;
    }
    if (!card)
        return {};

    bool valid = true;
    if (keyword == QLatin1String("CMD:SET_IP")) {
        card->ip = value;
    } else if (keyword == QLatin1String("CMD:SET_MAC")) {
        static const QRegularExpression macPattern(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
        valid = macPattern.match(value).hasMatch();
        if (valid)
            card->mac = value;
    } else {
        // The mask and the gateway must parse as IPv4; a rejected value leaves the card unchanged.
        const QHostAddress address(value);
        valid = !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol;
        if (valid && keyword == QLatin1String("CMD:SET_SUBNETMASK"))
            card->subnetMask = value;
        else if (valid)
            card->gateway = value;
    }
    // keyword.mid(4) drops "CMD:", so CMD:SET_GATEWAY;<mac>;<value> is answered
    // RESP:SET_GATEWAY;<mac>;<value>;SUCCESS, echoing the MAC as sent even after SET_MAC has
    // changed it.
    return QStringLiteral("RESP:%1;%2;%3;%4")
        .arg(keyword.mid(4), mac, value, valid ? QStringLiteral("SUCCESS") : QStringLiteral("INVALID_FORMAT"))
        .toUtf8();
}
