/*
 * Serves the fake cards from a thread of their own. The constructor moves a bare context object to
 * that thread, and listen() creates and binds the socket there. Each incoming datagram is then
 * handled on that thread by readPending(), which answers discovery queries at once and passes set
 * commands to answerSet(). The card list is shared with the test's thread under the mutex, while
 * the counters and the reply delay are atomics that either thread may touch.
 */
#include "fakecards.h"

#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

FakeCards::FakeCards()
    : m_context(new QObject)
{
    m_context->moveToThread(&m_thread);
    // The context, and the socket parented to it, are deleted once the cards' thread finishes,
    // which the destructor waits for.
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

FakeCards::~FakeCards()
{
    m_thread.quit();
    m_thread.wait();
}

bool FakeCards::listen()
{
    bool bound = false;
    // Blocks until the lambda has run on the cards' thread, so bound and m_port are set on return.
    // The socket is made there so that its read notifications arrive on that thread. Port 0 asks
    // for any free loopback port.
    QMetaObject::invokeMethod(
        m_context,
        [this, &bound] {
            m_socket = new QUdpSocket(m_context);
            bound = m_socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
            m_port = m_socket->localPort();
            QObject::connect(m_socket, &QUdpSocket::readyRead, m_context, [this] { readPending(); });
        },
        Qt::BlockingQueuedConnection);
    return bound;
}

void FakeCards::addCard(const Card &card)
{
    QMutexLocker locker(&m_mutex);
    m_cards.append(card);
}

FakeCards::Card FakeCards::card(const QString &mac) const
{
    QMutexLocker locker(&m_mutex);
    for (const Card &card : m_cards) {
        if (card.mac == mac)
            return card;
    }
    // No match gives a default Card: empty strings, answering true.
    return {};
}

void FakeCards::setAnswering(const QString &mac, bool answering)
{
    QMutexLocker locker(&m_mutex);
    for (Card &card : m_cards) {
        if (card.mac == mac)
            card.answering = answering;
    }
}

void FakeCards::readPending()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        const QStringList fields = QString::fromUtf8(datagram.data()).split(QLatin1Char(';'));
        const QString keyword = fields.value(0);
        // A query gets one datagram per answering card, in the order the cards were added. The
        // replies are built under the lock and sent after it is released.
        if (keyword == QLatin1String("CMD:GET_INFO")) {
            ++m_queries;
            QList<QByteArray> replies;
            {
                QMutexLocker locker(&m_mutex);
                for (const Card &card : qAsConst(m_cards)) {
                    if (card.answering)
                        replies.append(QStringList{QStringLiteral("RESP:INFO"), card.mac, card.ip, card.subnetMask,
                                                   card.gateway, QStringLiteral("23456")}
                                           .join(QLatin1Char(';'))
                                           .toUtf8());
                }
            }
            for (const QByteArray &reply : qAsConst(replies))
                m_socket->writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
            continue;
        }
        const QByteArray reply = answerSet(keyword, fields.value(1), fields.value(2));
        if (reply.isEmpty())
            continue;
        const QHostAddress sender = datagram.senderAddress();
        const quint16 senderPort = quint16(datagram.senderPort());
        // A set reply waits the configured delay as a timer on the cards' thread; further
        // datagrams are handled meanwhile.
        QTimer::singleShot(m_setReplyDelayMs.load(), m_context,
                           [this, reply, sender, senderPort] { m_socket->writeDatagram(reply, sender, senderPort); });
    }
}

QByteArray FakeCards::answerSet(const QString &keyword, const QString &mac, const QString &value)
{
    static const QStringList setKeywords{QStringLiteral("CMD:SET_IP"), QStringLiteral("CMD:SET_MAC"),
                                         QStringLiteral("CMD:SET_SUBNETMASK"), QStringLiteral("CMD:SET_GATEWAY")};
    if (!setKeywords.contains(keyword))
        return {};
    // Every set keyword is counted and fires the callback, even when no card then answers.
    ++m_setCommands;
    if (m_onSetCommand)
        m_onSetCommand();
    QMutexLocker locker(&m_mutex);
    Card *card = nullptr;
    // The last answering card with that MAC is taken. A silent or unknown card gets no reply at
    // all.
    for (Card &candidate : m_cards) {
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
        const QHostAddress address(value);
        valid = !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol;
        if (valid && keyword == QLatin1String("CMD:SET_SUBNETMASK"))
            card->subnetMask = value;
        else if (valid)
            card->gateway = value;
    }
    // Echoes the command without its CMD: prefix: CMD:SET_IP with a valid value gives
    // RESP:SET_IP;<mac>;<value>;SUCCESS.
    return QStringLiteral("RESP:%1;%2;%3;%4")
        .arg(keyword.mid(4), mac, value, valid ? QStringLiteral("SUCCESS") : QStringLiteral("INVALID_FORMAT"))
        .toUtf8();
}
