#pragma once

#include "protocol/boardframe.h"
#include "platform/core/replyparser.h"
#include "platform/core/waker.h"

#include <keldaboard.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Connection;
class Transport;

// One open card: its link, the receive thread that reads the card's replies,
// the state the replies report and the callback they feed.
//
// Locks: ioMutex guards the connection for senders; stateMutex the reported
// state and the waiting requests; callbackMutex the registered callback. The
// callback is called with none of them held, so it may call back into the
// library.
class CardLink : public std::enable_shared_from_this<CardLink>
{
public:
    static constexpr unsigned GroupCount = CardGeometry::GroupCount;
    static constexpr unsigned LinesPerGroup = CardGeometry::LinesPerGroup;
    static constexpr int PulserCount = CardGeometry::PulseChannels;
    // The one kind of card this core speaks to, as iolb_board_getboardinfo
    // and the gateway report it: "32In32Out", firmware 12.
    static constexpr unsigned char CardTypeCode = 7;
    static constexpr unsigned char FirmwareVersion = 12;

    struct Timing
    {
        // A card answers within milliseconds; these bound a card that is
        // slow to answer (a virtual board on a busy machine). The
        // confirmation stays below aliveMs, so a silent card times out (15)
        // before its link counts as down (21).
        int openMs = 2000;      // state report after the resynchronise request
        int confirmMs = 2000;   // confirmation of a request
        int retryMs = 100;      // a write not yet confirmed is asked again
        int openRetryMs = 250;  // so is the resynchronise request of an open
        int reconnectMs = 1000; // between attempts while the link is down
        int aliveMs = 3000;     // a reply within this counts as connected
    };

    CardLink(unsigned short comno, std::unique_ptr<Transport> transport);
    CardLink(unsigned short comno, std::unique_ptr<Transport> transport, Timing timing);
    ~CardLink();
    CardLink(const CardLink &) = delete;
    CardLink &operator=(const CardLink &) = delete;

    int open();
    // Stops the receive thread; safe from inside the callback. From inside
    // another card's callback it does not wait for the thread to end.
    void close();

    bool isConnected() const;
    int currentFrameNo(std::uint8_t *frameNo) const;
    std::uint32_t inputWord(unsigned group) const;
    std::uint32_t outputWord(unsigned group) const;
    int outputBit(unsigned bitno) const;

    int writeBit(unsigned bitno, bool on);
    int delayOff(unsigned char secondevery, unsigned char count);
    int pulserBusy(unsigned port, unsigned char *busy) const;
    int pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t timePositive,
              std::uint16_t timeNegative, std::uint16_t timeFirst);
    int terminatePulser(unsigned port);

    void setCallback(KEL_DA_CALLBACK callback, void *user);

private:
    using Clock = std::chrono::steady_clock;

    // A request waiting for the reply that confirms it.
    struct Waiter
    {
        enum class Kind { StateReport,
                          OutputLevel,
                          PulseSetup };
        Kind kind = Kind::StateReport;
        std::uint8_t nonces[32] = {};
        int nonceCount = 0;
        unsigned group = 0;
        std::uint32_t mask = 0;
        int pulser = 0;
        bool level = false; // output level, or the pulse channel's enable flag
        bool satisfied = false;

        void addNonce(std::uint8_t nonce);
        bool matches(const BoardReply &reply) const;
    };

    struct CallbackEvent
    {
        unsigned group;
        std::uint32_t input, output, inputLast, outputLast;
        std::uint8_t frameNo;
    };

    void run();
    void reconnect();
    Clock::time_point silenceDeadline() const;
    int idleWaitMs() const;
    void sendResync();
    bool pumpOnce(int timeoutMs);
    void dropLink();
    void handleReply(const BoardReply &reply);
    void dispatchEvents();
    void invokeCallback(const CallbackEvent &event);

    std::uint8_t nextNonce();
    bool sendBytes(const std::uint8_t *data, std::size_t size);
    // Registers w, sends the requests and waits up to timeoutMs for the reply
    // that confirms them. Every retryMs without it, retry is sent (requests
    // that may safely be repeated; none when empty).
    int transact(Waiter &w, const std::vector<BoardRequest> &requests, int timeoutMs,
                 const std::vector<BoardRequest> &retry = {}, int retryMs = 0);
    bool sendRequests(Waiter &w, const std::vector<BoardRequest> &requests);
    bool onReceiveThread() const;
    // The link is up and the card said something lately; stateMutex held.
    bool answering() const;

    const unsigned short comno;
    const Timing timing;
    std::unique_ptr<Transport> transport;
    Waker waker;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::atomic<std::thread::id> receiveThreadId{};
    std::atomic<unsigned> nonceCounter;

    mutable std::mutex ioMutex;
    std::unique_ptr<Connection> connection; // replaced by the receive thread only

    mutable std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::uint32_t inputs[GroupCount] = {};
    std::uint32_t outputs[GroupCount] = {};
    std::uint32_t inputsLast[GroupCount] = {};
    std::uint32_t outputsLast[GroupCount] = {};
    std::uint8_t frameNo = 0;
    bool pulserEnabled[PulserCount] = {};
    bool linkUp = false;
    unsigned linkGeneration = 0;
    bool anyReply = false;
    Clock::time_point lastReplyAt;
    std::vector<Waiter *> waiters;

    std::mutex callbackMutex;
    std::condition_variable callbackIdle;
    KEL_DA_CALLBACK callback = nullptr;
    void *callbackUser = nullptr;
    bool calling = false;

    // Receive thread only.
    ReplyParser parser;
    std::deque<CallbackEvent> events;
    bool dispatching = false;
    Clock::time_point linkSince;
    Clock::time_point nextAttempt;
    bool resyncPending = false; // reconnected, no state report yet
    Clock::time_point nextResync;
};
