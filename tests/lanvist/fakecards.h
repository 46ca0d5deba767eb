#pragma once

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class QObject;
class QUdpSocket;

// A few network cards behind one loopback socket, speaking the discovery
// protocol well enough to drive the window: several identities, cards that
// fall silent, and answers that take their time. The socket lives on a
// thread of its own, because the discovery client blocks the test's thread
// while it scans.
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

    FakeCards();
    ~FakeCards();

    bool listen();
    quint16 port() const { return m_port; }

    void addCard(const Card &card);
    Card card(const QString &mac) const;
    void setAnswering(const QString &mac, bool answering);
    void setSetReplyDelay(int ms) { m_setReplyDelayMs = ms; }
    // Called on the cards' thread whenever a set command arrives.
    void setOnSetCommand(std::function<void()> callback) { m_onSetCommand = std::move(callback); }
    int queriesReceived() const { return m_queries; }
    int setCommandsReceived() const { return m_setCommands; }

private:
    void readPending();
    QByteArray answerSet(const QString &keyword, const QString &mac, const QString &value);

    QThread m_thread;
    QObject *m_context;
    QUdpSocket *m_socket = nullptr;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<Card> m_cards;
    std::atomic<int> m_setReplyDelayMs{0};
    std::function<void()> m_onSetCommand;
    std::atomic<int> m_queries{0};
    std::atomic<int> m_setCommands{0};
};
