#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class QObject;
class QUdpSocket;

// Network cards behind one loopback socket, on a thread of its own, because
// the discovery client blocks the test's thread while it scans. By default a
// table of cards speaks the discovery protocol well enough to drive a window:
// several identities, cards that fall silent, set commands that change them,
// answers that take their time. A script takes the table's place where a test
// needs replies to the byte. Every request is kept.
class FakeCards
{
public:
    struct Card
    {
        QString mac;
        QString ip;
        QString subnetMask;
        QString gateway;
        bool answering = true;
    };

    struct Reply
    {
        // After the reply before it; the cards answer nothing else meanwhile,
        // as a busy card would not.
        int delayMs;
        QByteArray data;
    };
    // The replies to one request, in order; runs on the cards' thread.
    using Script = std::function<QList<Reply>(const QByteArray &request)>;

    FakeCards();
    explicit FakeCards(Script script);
    ~FakeCards();
    FakeCards(const FakeCards &) = delete;
    FakeCards &operator=(const FakeCards &) = delete;

    // The socket's port on 127.0.0.1; 0 when it could not be bound.
    quint16 port() const { return boundPort; }

    QList<QByteArray> requests() const;
    // The port the last request came from: the client's socket.
    quint16 lastSenderPort() const;
    int queriesReceived() const;
    int setCommandsReceived() const;

    // The table, which answers when there is no script.
    void addCard(const Card &card);
    Card card(const QString &mac) const;
    void setAnswering(const QString &mac, bool answering);
    void setSetReplyDelay(int ms) { setReplyDelayMs = ms; }
    // Called on the cards' thread whenever a set command arrives.
    void setOnSetCommand(std::function<void()> callback);

private:
    void readPending();
    QList<Reply> answerFromTable(const QByteArray &request);
    QByteArray answerSet(const QString &keyword, const QString &mac, const QString &value);

    const Script script;
    QThread thread;
    QObject *context;
    QUdpSocket *socket = nullptr;
    quint16 boundPort = 0;
    std::atomic<int> setReplyDelayMs{0};

    mutable QMutex mutex;
    QList<QByteArray> received;
    quint16 senderPort = 0;
    QList<Card> cards;
    std::function<void()> onSetCommand;
};
