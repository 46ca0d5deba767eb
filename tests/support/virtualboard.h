#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class TcpServer;

// The virtual board wired as its window wires it (TcpServer::dataReceived to
// MCU::ReciveData, replies forwarded to TcpServer::sendToClients), with the
// server in a thread of its own so that the calling thread may block in the
// board access library. Inputs come from a word the test sets; outputs are
// tracked from SetOutBitLevel.
class VirtualBoard
{
public:
    VirtualBoard();
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard &) = delete;
    VirtualBoard &operator=(const VirtualBoard &) = delete;

    // Listens on 127.0.0.1, at the given port or (0) one the system picks.
    bool listen(quint16 port = 0);
    void stopListening();
    quint16 port() const { return listenPort; }
    std::string address() const;

    void startEngine();
    void stopEngine();

    void setInput(unsigned line, bool on);
    // Output word of group 0 as the engine last reported it.
    std::uint32_t outputs() const { return outputWord.load(); }
    bool output(unsigned line) const { return (outputs() >> line) & 1u; }
    // Level changes of one output line seen so far.
    int edges(unsigned line) const { return edgeCount[line].load(); }
    // The engine's millisecond count when the line last went on (or off),
    // read in the engine's thread as it happened: its own clock, however
    // late the thread ran.
    std::uint32_t levelMs(unsigned line, bool on) const { return (on ? onMs : offMs)[line].load(); }

private:
    void inBoardThread(const std::function<void()> &f);

    QThread thread;
    QObject *anchor = nullptr;   // lives in thread
    TcpServer *server = nullptr; // lives in thread
    QObject context;             // for the engine's direct connections
    quint16 listenPort = 0;

    std::atomic<std::uint32_t> inputWord{0};
    std::atomic<std::uint32_t> outputWord{0};
    std::atomic<int> edgeCount[32] = {};
    std::atomic<std::uint32_t> onMs[32] = {};
    std::atomic<std::uint32_t> offMs[32] = {};
};
