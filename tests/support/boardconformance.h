#pragma once

// What a host sees of a virtual card over TCP, as one set of cases that runs
// against every server of the board protocol: the virtual board's own
// (TcpServer and the engine, wired as its window wires them) and keldasim.
// Each test executable supplies the target.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class QTcpSocket;

// One card served on loopback.
class BoardTarget
{
public:
    virtual ~BoardTarget() = default;

    // Serving, with the engine not yet started where the target can wait.
    virtual bool open() = 0;
    // Starts the engine; false where it was started on open, so that no
    // host can have seen its start-up report.
    virtual bool startEngine() = 0;
    virtual quint16 port() const = 0;
    // Waits until the server has taken on this many hosts since open().
    virtual bool waitForHosts(int count) = 0;
    virtual void setInput(int line, bool on) = 0;
    // The output line as the card's own side sees it (the window, the log).
    virtual bool outputOn(int line) = 0;
    // The most bytes that waited for the engine, and the bound it keeps them
    // near; -1 where the target cannot tell.
    virtual qint64 backlogPeak() const { return -1; }
    virtual qint64 backlogBound() const { return -1; }
};

class BoardConformance : public QObject
{
    Q_OBJECT

public:
    using Factory = std::function<std::unique_ptr<BoardTarget>()>;
    explicit BoardConformance(Factory factory)
        : factory(std::move(factory)) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startUpReportThenRequests();
    void requestSplitAndJoinedOnTheStream();
    void heartbeatWhenIdle();
    void everyClientGetsEveryReply();
    void halfAFrameFromAGoneClientDoesNotBlockTheNext();
    void aBurstIsAnsweredWholeWithABoundedBacklog();

private:
    QList<QByteArray> readReplies(QTcpSocket &client, int count, bool skipHeartbeats = true);
    QByteArray answerTo(QTcpSocket &client, quint8 nonce, quint8 status = 0x01);
    bool connectClient(QTcpSocket &client);

    Factory factory;
    std::unique_ptr<BoardTarget> target;
    int hosts = 0;
    // Replies read in the same batch as the one looked for wait here for
    // the next call: two answers often arrive together.
    QHash<QTcpSocket *, QList<QByteArray>> unclaimed;
};
