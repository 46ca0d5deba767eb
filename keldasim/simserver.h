#pragma once

#include "cardengine/steadyclock.h"
#include "keldasim/frameassembler.h"
#include "keldasim/simcard.h"
#include "keldasim/simcontrol.h"
#include "keldasim/simoptions.h"
#include "shared/eventlog/eventlog.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// keldasim's one serving thread: every card's listening socket and clients,
// the discovery socket, standard input and the signals, all in one epoll
// loop beside the engines, which are stepped only when something is due.
class SimServer : public SimCard::Listener, private ControlHost
{
public:
    // A client whose queue passes this is dropped: it is not reading.
    static constexpr std::size_t SendQueueLimit = 256u << 10;
    // A client's requests are not read while its queue holds more than this:
    // a slow reader is held back instead of being dropped.
    static constexpr std::size_t SendQueuePause = 64u << 10;
    static constexpr std::size_t BacklogLimit = 64u << 10;
    // Commands are not read while this much of their answers waits for the
    // reader of standard output.
    static constexpr std::size_t HeldAnswersLimit = 1u << 20;
    // A card's turn ends after this long or PassBudget passes, whichever
    // comes first; then the other cards and the sockets have theirs.
    static constexpr std::int64_t TurnNs = 100000;

    SimServer(const SimOptions &options, OutputQueue &output);
    ~SimServer() override;
    SimServer(const SimServer &) = delete;
    SimServer &operator=(const SimServer &) = delete;

    // Binds every socket; on failure a message for standard error.
    bool open(QString &error);
    // Serves until SIGINT, SIGTERM or "quit"; then closes everything.
    void run();

    void cardReply(SimCard &card, const std::uint8_t *bytes, std::size_t size) override;
    void cardOutput(SimCard &card, std::uint8_t line, bool on) override;
    void cardRequest(SimCard &card, const std::uint8_t *clearFrame) override;

private:
    enum class Kind : std::uint32_t { Listen,
                                      Client,
                                      Signal,
                                      Control,
                                      Timer,
                                      Discovery };

    // Where commands come from: nowhere (none asked for, or the input has
    // ended), a pipe or terminal watched by the loop, or a plain file read
    // as the loop goes round.
    enum class ControlInput { None,
                              Watched,
                              File };

    // What the server keeps of a client beside the card's list, by descriptor.
    struct Connection
    {
        SimClient *client = nullptr;
        FrameAssembler frames;
        // The host has closed its side: what it sent is carried out and
        // answered, then the connection is closed.
        bool closing = false;
        // The card's count of bytes taken in, up to this host's last request.
        std::uint64_t lastByte = 0;
    };

    void watch(int fd, Kind kind, std::uint32_t id, std::uint32_t events);
    bool runTurn(SimCard &card, std::int64_t nowNs);
    void acceptClients(SimCard &card);
    bool refuseClient(SimCard &card);
    void pauseListeners(std::int64_t untilNs);
    void resumeListeners();
    void readClient(SimClient &client);
    void startClosing(SimClient &client);
    void closeFinished(SimCard &card);
    std::uint64_t bytesTaken(const SimCard &card) const;
    void flushClient(SimClient &client);
    void flushCards();
    void dropClient(SimClient &client, const char *reason);
    void setReading(SimCard &card, bool on);
    void updateEvents(SimClient &client, bool writing);
    void readControl();
    bool answersHeldBack() const;
    bool controlReady() const;
    void watchControl(bool on);
    void endControl();
    std::vector<std::unique_ptr<SimCard>> &controlledCards() override;
    std::int64_t nowNs() override;
    void catchUp(SimCard &card, std::int64_t nowNs) override;
    void wake(SimCard &card, std::int64_t nowNs) override;
    void log(const LogEvent &event) override;
    void quit() override;
    void readDiscovery();
    std::int64_t micros();

    SimOptions options;
    OutputQueue &output;
    SteadyClock clock;
    std::vector<std::unique_ptr<SimCard>> cards;
    std::vector<Connection> connections;
    std::vector<bool> runnable;
    std::vector<std::int64_t> due;
    std::vector<bool> toFlush;
    std::vector<std::uint64_t> received; // bytes handed to each card's engine
    std::vector<int> closing;            // clients of each card closing
    int epollFd = -1;
    int signalFd = -1;
    int timerFd = -1;
    int discoveryFd = -1;
    int spareFd = -1;
    std::int64_t listenersPausedUntilNs = -1; // -1: listening
    ControlInput controlInput = ControlInput::None;
    bool controlWatched = false;
    bool controlWaits = false; // stopped while its answers are held back
    int controlFlags = -1;     // standard input's own, given back at the end
    ControlLines controlLines;
    SimControl commands{*this};
    bool quitting = false;
    std::int64_t startNs = 0;
    std::int64_t armedNs = -1;
};
