#pragma once

#include "cardengine/boardengine.h"
#include "cardengine/enginerunner.h"
#include "keldasim/simoptions.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// One client connection of a card.
struct SimClient
{
    int fd = -1;
    int card = 0;
    QString peer;
    QByteArray out;       // bytes not yet taken by the socket
    bool reading = true;  // EPOLLIN wanted
    bool writing = false; // EPOLLOUT wanted
    bool dropped = false;
};

// One simulated card: its own engine and engine state, its inputs, its
// listening socket and clients, and its identity for discovery.
class SimCard : public BoardEngine::Bridge
{
public:
    // What the card tells its owner.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void cardReply(SimCard &card, const std::uint8_t *bytes, std::size_t size) = 0;
        virtual void cardOutput(SimCard &card, std::uint8_t line, bool on) = 0;
        virtual void cardRequest(SimCard &card, const std::uint8_t *clearFrame) = 0;
    };

    // A square wave on an input line, run by the simulator, not the engine.
    struct Toggle
    {
        std::uint8_t line = 0;
        std::int64_t halfPeriodNs = 0;
        std::int64_t nextNs = 0;
        std::int64_t flipsLeft = -1; // -1: endless
    };

    SimCard(int index, const CardConfig &config, BoardEngine::Clock &clock, Listener &listener);

    bool inputLevel(std::uint8_t group, std::uint8_t line) override;
    void outputLevel(std::uint8_t group, std::uint8_t line, bool high) override;
    void sendReply(const std::uint8_t *buf, std::uint8_t size) override;
    void requestTaken(const std::uint8_t *clearFrame) override;

    // Runs what is owed up to now: passes that only count time in one go,
    // every other pass one by one, received bytes taken in at once. At most
    // budget passes; returns false when it stopped for the budget.
    bool step(std::int64_t nowNs, int budget);
    // The next clock reading at which the card has something to do.
    std::int64_t dueNs();
    // The same, right after a step that returned true: the step has just
    // worked out the engine's part (which asks for every input line).
    std::int64_t dueAfterStepNs() const;
    void setInputs(std::int64_t nowNs, std::uint32_t word);
    // Whole request frames that arrived at nowNs, taken in after what was
    // owed before them.
    void receive(std::int64_t nowNs, const std::uint8_t *frames, std::size_t size, int budget);
    // Whether received bytes wait for the engine. The ring's count takes a
    // lock; its indexes answer without one until the ring is empty.
    bool inputWaiting() const;

    const int index;
    CardConfig identity;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0; // as the engine last told them, bit set = on
    std::vector<Toggle> toggles;
    BoardEngine::Clock &clock;
    BoardEngine engine;
    EngineRunner runner{engine};
    int listenFd = -1;
    quint16 port = 0;
    std::vector<std::unique_ptr<SimClient>> clients;
    bool readingPaused = false;

private:
    void runToggles(std::int64_t nowNs);
    bool runEngine(std::int64_t nowNs, int budget);

    Listener &listener;
    std::int64_t engineDueNs = 0; // as the last completed step left it
};
