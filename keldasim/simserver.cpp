/*
 * Runs every configured card in one epoll loop on one thread. Each card has its own listening TCP
 * socket; bytes from a card's clients are cut into frames and handed to that card, and each reply
 * the card makes is queued on all of that card's clients and sent when their sockets allow it. A
 * timerfd wakes the loop when the earliest card is due, a signalfd turns SIGINT and SIGTERM into
 * quitting, and optional UDP discovery and standard-input control lines are served in the same
 * loop. The per-card vectors runnable, due, toFlush, received and closing are indexed by card
 * index, and connections is indexed by descriptor. open() must succeed before run().
 */
#include "keldasim/simserver.h"

#include "keldasim/framelog.h"
#include "shared/discovery/discoveryprotocol.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using DiscoveryProtocol::Command;

// Passes one card may run before the others get their turn, and how many
// run between two looks at the clock.
constexpr int PassBudget = 1 << 16;
// runTurn steps a card in slices of 128 passes, so the budget of 65536 passes allows at most 512
// slices, with a clock check after each one.
constexpr int PassSlice = 1 << 7;
// How soon commands held back are looked at again.
constexpr std::int64_t ControlRecheckNs = 10000000;
// 64 KiB is the size of readClient's buffer; a read that fills it is taken as a sign that more
// bytes are waiting.
constexpr std::size_t ReadChunk = 64u << 10;
// How long the listeners rest when no descriptor is left even to refuse with.
constexpr std::int64_t ListenRestNs = 100000000;

// Packs the kind into the high 32 bits and the id into the low 32 bits of the epoll data, and
// run() splits them back the same way. Example: kind 2 with id 7 gives 0x0000000200000007.
std::uint64_t tag(std::uint32_t kind, std::uint32_t id)
{
    return std::uint64_t(kind) << 32 | id;
}

// Zeroes the storage, then fills in an IPv4 or IPv6 socket address with the port in network order
// and sets length to match. Returns false and leaves length untouched when QHostAddress reads the
// text as neither family.
bool makeAddress(const QString &text, quint16 port, sockaddr_storage &address, socklen_t &length)
{
    const QHostAddress host(text);
    std::memset(&address, 0, sizeof address);
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof *in;
        return true;
    }
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        length = sizeof *in6;
        return true;
    }
    return false;
}

// Builds "host:port" text for logs. The port field is read from the IPv6 or the IPv4 layout
// according to ss_family, and it is converted from network order.
QString describe(const sockaddr_storage &address)
{
    const QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    const quint16 port = address.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
                             : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    return host.toString() + QLatin1Char(':') + QString::number(port);
}

// Uses the larger of SOMAXCONN and the kernel limit in /proc. If the file cannot be read,
// SOMAXCONN is used as it is.
int deepestBacklog()
{
    int depth = SOMAXCONN;
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int system = 0;
    if (limit >> system)
        depth = std::max(depth, system);
    return depth;
}

// Skips the first four characters of the keyword, so the keyword must be at least that long.
const char *commandText(Command command)
{
    return DiscoveryProtocol::requestKeyword(command) + 4; // without "CMD:"
}

} // namespace

// Creates one SimCard per configured card, with its position as its index. The per-card vectors
// get one slot per card, so card->index can be used to index all of them. startNs is the zero
// point for micros().
SimServer::SimServer(const SimOptions &options, OutputQueue &output)
    : options(options), output(output)
{
    for (int c = 0; c < options.cards.size(); ++c)
        cards.push_back(std::make_unique<SimCard>(c, options.cards[c], clock, *this));
    runnable.assign(cards.size(), false);
    due.assign(cards.size(), 0);
    toFlush.assign(cards.size(), false);
    received.assign(cards.size(), 0);
    closing.assign(cards.size(), 0);
    startNs = clock.nowNs();
}

// Closes every descriptor still open and puts back the standard-input flags that open() changed.
// Those flags belong to the shared open file, so leaving O_NONBLOCK set would affect the shell as
// well.
SimServer::~SimServer()
{
    for (auto &card : cards) {
        for (auto &client : card->clients)
            ::close(client->fd);
        card->clients.clear();
        if (card->listenFd >= 0)
            ::close(card->listenFd);
    }
    if (controlFlags >= 0)
        ::fcntl(STDIN_FILENO, F_SETFL, controlFlags);
    for (int fd : {spareFd, discoveryFd, timerFd, signalFd, epollFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Microseconds since construction: 2,500,000 ns later gives 2500.
std::int64_t SimServer::micros()
{
    return (clock.nowNs() - startNs) / 1000;
}

void SimServer::log(const LogEvent &event)
{
    // Formatted by the output's own thread.
    if (options.log != LogFormat::None)
        output.append(event, micros());
}

// Registers fd with the packed tag; a failed epoll_ctl is not reported.
void SimServer::watch(int fd, Kind kind, std::uint32_t id, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag(std::uint32_t(kind), id);
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

// Sets up the loop's own descriptors first, then one listener per card, then discovery and control
// input, and finally starts the cards. Any failure stops at that point with a message in error.
bool SimServer::open(QString &error)
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    signalFd = ::signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    if (epollFd < 0 || timerFd < 0 || signalFd < 0) {
        error = QStringLiteral("keldasim: cannot set up the event loop: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    watch(signalFd, Kind::Signal, 0, EPOLLIN);
    watch(timerFd, Kind::Timer, 0, EPOLLIN);
    // A descriptor kept in reserve, so that refuseClient can free one when the process runs out.
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const int backlog = deepestBacklog();
    for (auto &card : cards) {
        sockaddr_storage address;
        socklen_t length = 0;
        makeAddress(options.listen, card->port, address, length);
        const QString where = QStringLiteral("%1:%2").arg(options.listen).arg(card->port);
        // The socket family comes from the parsed listen address, so IPv4 and IPv6 listen texts
        // both work.
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
            error = QStringLiteral("keldasim: card %1: cannot listen on %2: %3")
                        .arg(card->index)
                        .arg(where, QString::fromLocal8Bit(std::strerror(errno)));
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // The port is read back from the bound socket. A configured port 0 therefore becomes the
        // port the kernel chose, and that is the port the listen lines report.
        card->listenFd = fd;
        length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        card->port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        watch(fd, Kind::Listen, std::uint32_t(card->index), EPOLLIN);
    }

    if (options.discovery) {
        // Discovery binds to every IPv4 address on the protocol's port, whatever the TCP listen
        // address is.
        discoveryFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(DiscoveryProtocol::Port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (discoveryFd < 0 || ::bind(discoveryFd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            error = QStringLiteral("keldasim: cannot answer discovery on UDP port %1: %2")
                        .arg(DiscoveryProtocol::Port)
                        .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Every card answers a query: room for all of the answers at once.
        const int buffer = 1 << 20;
        ::setsockopt(discoveryFd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        watch(discoveryFd, Kind::Discovery, 0, EPOLLIN);
    }

    if (options.control) {
        // Standard input is read only when ready; a plain file cannot be
        // watched and is read as the loop goes round.
        struct stat info;
        // A regular file is always readable and cannot be added to epoll, so it is read by polling
        // in the loop instead.
        if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
            controlInput = ControlInput::File;
        } else {
            // The flag belongs to the open file, which the shell that started
            // us shares: it is taken back on the way out.
            controlFlags = ::fcntl(STDIN_FILENO, F_GETFL);
            if (controlFlags >= 0)
                ::fcntl(STDIN_FILENO, F_SETFL, controlFlags | O_NONBLOCK);
            controlInput = ControlInput::Watched;
            // If epoll refuses standard input, controlWatched stays false and control is switched
            // off rather than left waiting for wakeups that never come.
            watchControl(true);
            if (!controlWatched)
                controlInput = ControlInput::None;
        }
    }

    for (auto &card : cards) {
        log(LogEvent(card->index, "listen")
                .add("address", options.listen)
                .add("port", card->port)
                .add("mac", card->identity.mac));
        // Listen lines are the start-up report: printed even without a log.
        if (options.log == LogFormat::None)
            output.append(LogEvent(card->index, "listen")
                              .add("address", options.listen)
                              .add("port", card->port)
                              .format(LogFormat::Text, micros()),
                          OutputQueue::Line::Answer);
    }
    // Each card is started and given its first due time before the loop runs, so the first pass of
    // run() already knows when to wake.
    for (auto &card : cards) {
        card->engine.startUp();
        due[std::size_t(card->index)] = card->dueNs();
    }
    // A file's first commands come before the first host.
    if (controlInput == ControlInput::File)
        readControl();
    return true;
}

// Each round reads pending control lines, gives a turn to every card that is runnable or due,
// flushes replies, then sleeps in epoll_wait. It sleeps with a zero timeout if anything is still
// runnable; otherwise it waits until the timer fires at the earliest due time.
void SimServer::run()
{
    std::vector<epoll_event> events(256);
    while (!quitting) {
        if (controlReady())
            readControl();
        const std::int64_t now = clock.nowNs();
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
        bool busy = controlReady();
        for (auto &card : cards) {
            const auto c = std::size_t(card->index);
            // A card that used up its turn without finishing stays runnable and is given another
            // turn next round; a finished card waits for the time it asked for.
            if (runnable[c] || due[c] <= now) {
                runnable[c] = !runTurn(*card, now);
                due[c] = runnable[c] ? card->dueNs() : card->dueAfterStepNs();
                // The card's backlog has dropped back to the bound, so its clients are read again.
                if (card->readingPaused && card->engine.state().rx.pending() <= BacklogLimit)
                    setReading(*card, true);
                // The turn may have used up the last bytes of a host that had closed its side, so
                // that client can now be closed.
                if (closing[c] > 0)
                    closeFinished(*card);
            }
            busy = busy || runnable[c];
            earliest = std::min(earliest, due[c]);
        }
        if (listenersPausedUntilNs >= 0) {
            if (listenersPausedUntilNs <= now)
                resumeListeners();
            else
                earliest = std::min(earliest, listenersPausedUntilNs);
        }
        if (controlWaits)
            earliest = std::min(earliest, now + ControlRecheckNs);
        // Replies made during the turns go out before the loop sleeps.
        flushCards();

        int timeout = -1;
        if (busy) {
            timeout = 0;
        } else if (earliest != armedNs) {
            itimerspec when{};
            // Absolute CLOCK_MONOTONIC time split into seconds and nanoseconds: 3,250,000,000 ns
            // gives 3 s and 250,000,000 ns.
            when.it_value.tv_sec = time_t(earliest / 1000000000);
            when.it_value.tv_nsec = long(earliest % 1000000000);
            ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
            armedNs = earliest;
        }
        const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const auto kind = Kind(events[std::size_t(i)].data.u64 >> 32);
            const auto id = std::uint32_t(events[std::size_t(i)].data.u64);
            const std::uint32_t what = events[std::size_t(i)].events;
            switch (kind) {
            case Kind::Listen:
                acceptClients(*cards[id]);
                break;
            case Kind::Client: {
                // The id is the descriptor. dropClient resets its entry, so an event for a client
                // dropped earlier in the same batch finds a null pointer and is skipped.
                SimClient *client = id < connections.size() ? connections[id].client : nullptr;
                if (!client)
                    break;
                // Writing is handled first, so a send error drops the client before any read is
                // tried.
                if (what & EPOLLOUT)
                    flushClient(*client);
                if (client->dropped)
                    break;
                // A host that closed its side and then went altogether has
                // nobody left to answer.
                if (connections[id].closing) {
                    if (what & (EPOLLHUP | EPOLLERR))
                        dropClient(*client, "closed");
                    break;
                }
                // An event fetched before the client was paused is not read.
                const std::uint32_t readable = client->reading ? EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP
                                                               : EPOLLHUP | EPOLLERR;
                if (what & readable)
                    readClient(*client);
                break;
            }
            case Kind::Signal: {
                signalfd_siginfo info;
                // The signalfd is drained completely; any SIGINT or SIGTERM ends the loop after
                // this round.
                while (::read(signalFd, &info, sizeof info) == sizeof info)
                    quitting = true;
                break;
            }
            case Kind::Control:
                readControl();
                break;
            case Kind::Timer: {
                std::uint64_t expirations;
                // Reading the expiration count clears the timer's readiness, which would otherwise
                // wake epoll again at once.
                [[maybe_unused]] ssize_t r = ::read(timerFd, &expirations, sizeof expirations);
                armedNs = -1;
                break;
            }
            case Kind::Discovery:
                readDiscovery();
                break;
            }
        }
        // Replies caused by requests read in this round are sent before the next round starts.
        flushCards();
    }
    // On the way out, clients that had half-closed are recorded as "closed" and the rest as
    // "shutdown", then the listeners are closed.
    for (auto &card : cards) {
        for (auto &client : card->clients) {
            if (!client->dropped)
                dropClient(*client, connections[std::size_t(client->fd)].closing ? "closed" : "shutdown");
        }
        card->clients.clear();
        ::close(card->listenFd);
        card->listenFd = -1;
    }
}

// A card's turn: passes until it has nothing owed, PassBudget passes or
// TurnNs, whichever comes first. True when nothing owed is left.
bool SimServer::runTurn(SimCard &card, std::int64_t now)
{
    // The deadline is taken from a fresh clock reading, while every slice steps the card with the
    // round's now. Example: if no slice finishes, the card stops after 512 slices or TurnNs,
    // whichever comes first.
    const std::int64_t until = clock.nowNs() + TurnNs;
    for (int passes = 0; passes < PassBudget; passes += PassSlice) {
        if (card.step(now, PassSlice))
            return true;
        if (clock.nowNs() >= until)
            return false;
    }
    return false;
}

// Accepts until the queue is empty. EINTR and ECONNABORTED try again; running out of descriptors
// either refuses one host and goes on, or pauses the listeners and stops.
void SimServer::acceptClients(SimCard &card)
{
    for (;;) {
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        const int fd = ::accept4(card.listenFd, reinterpret_cast<sockaddr *>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && refuseClient(card))
                continue;
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto client = std::make_unique<SimClient>();
        client->fd = fd;
        client->card = card.index;
        client->peer = describe(peer);
        // A client accepted while its card is paused starts out unread, so it cannot push the
        // card's backlog higher.
        client->reading = !card.readingPaused;
        // connections grows to cover the new descriptor, and a fresh Connection clears anything
        // left from an earlier client on the same number.
        if (connections.size() <= std::size_t(fd))
            connections.resize(std::size_t(fd) + 1);
        connections[std::size_t(fd)] = Connection();
        connections[std::size_t(fd)].client = client.get();
        // With no events requested, epoll still reports hangups and errors for the socket.
        watch(fd, Kind::Client, std::uint32_t(fd), client->reading ? EPOLLIN | EPOLLRDHUP : 0u);
        card.clients.push_back(std::move(client));
        log(LogEvent(card.index, "connect")
                .add("peer", card.clients.back()->peer)
                .add("clients", int(card.clients.size())));
    }
}

// Out of descriptors, the listening socket stays readable and would wake the
// loop again at once, for ever. The spare descriptor makes room to take the
// connection and close it, so the host hears at once; without a spare the
// listeners rest until a client leaves or a while has passed.
bool SimServer::refuseClient(SimCard &card)
{
    // Closing the spare frees one descriptor so the waiting connection can be accepted and closed
    // at once; the spare is then opened again.
    if (spareFd >= 0) {
        ::close(spareFd);
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        const int fd = ::accept4(card.listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            log(LogEvent(card.index, "refuse").add("peer", describe(peer)).add("reason", QStringLiteral("out of descriptors")));
        }
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The accept loop carries on only if both the refusal and the reopened spare worked;
        // otherwise the listeners rest for ListenRestNs, which is 100 ms.
        if (fd >= 0 && spareFd >= 0)
            return true;
    }
    pauseListeners(clock.nowNs() + ListenRestNs);
    return false;
}

// Only the first pause clears the listeners' events; later calls just move the end time.
void SimServer::pauseListeners(std::int64_t untilNs)
{
    if (listenersPausedUntilNs < 0) {
        for (auto &card : cards) {
            epoll_event event{};
            event.data.u64 = tag(std::uint32_t(Kind::Listen), std::uint32_t(card->index));
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, card->listenFd, &event);
        }
    }
    listenersPausedUntilNs = untilNs;
}

// Called on every drop; it returns at once unless the listeners are paused. It opens the spare
// again if it was lost, then re-enables EPOLLIN on each listener.
void SimServer::resumeListeners()
{
    if (listenersPausedUntilNs < 0)
        return;
    listenersPausedUntilNs = -1;
    if (spareFd < 0)
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto &card : cards) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag(std::uint32_t(Kind::Listen), std::uint32_t(card->index));
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, card->listenFd, &event);
    }
}

// Up to ReadChunk bytes at a time, cut into frames by the connection's own
// assembler and handed to the card whole.
void SimServer::readClient(SimClient &client)
{
    // The buffers are static and shared by every client; the loop runs on one thread and handles
    // one read at a time. frames is cleared before each use.
    static std::uint8_t buffer[ReadChunk];
    static std::vector<std::uint8_t> frames;
    SimCard &card = *cards[std::size_t(client.card)];
    const auto c = std::size_t(card.index);
    Connection &link = connections[std::size_t(client.fd)];
    // A full chunk means more is likely waiting: read on until the card's
    // backlog passes its bound, so that one busy host meets the bound too.
    for (;;) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            frames.clear();
            // take() keeps any part of a frame for the next read, appends whole frames to frames,
            // and returns the count of bytes it discarded.
            const std::size_t junk = link.frames.take(buffer, std::size_t(n), frames);
            if (junk > 0)
                log(LogEvent(card.index, "junk").add("peer", client.peer).add("bytes", double(junk)));
            if (!frames.empty()) {
                card.receive(clock.nowNs(), frames.data(), frames.size(), PassBudget);
                // received counts the frame bytes handed to each card; bytesTaken() subtracts the
                // card's pending backlog from it.
                received[c] += frames.size();
                runnable[c] = true;
            }
            // Past the bound, every client of this card stops being read, not just this one.
            if (card.engine.state().rx.pending() > BacklogLimit) {
                setReading(card, false);
                return;
            }
            if (std::size_t(n) < sizeof buffer)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // recv returning 0 means the host has finished sending; its answers still go out before it
        // is closed.
        if (n == 0)
            startClosing(client);
        else
            dropClient(client, "error");
        return;
    }
}

// The host has sent all it will: it is no longer read, and is closed once
// the card has taken in its last request and the answers have gone out.
void SimServer::startClosing(SimClient &client)
{
    // lastByte records the card's received total at the moment the host finished. Example:
    // received 1000 with 300 pending gives a taken total of 700, so this client waits until all
    // 300 pending bytes have been taken.
    Connection &link = connections[std::size_t(client.fd)];
    link.closing = true;
    link.lastByte = received[std::size_t(client.card)];
    ++closing[std::size_t(client.card)];
    // Marking the link as closing makes updateEvents stop reading from it.
    updateEvents(client, client.writing);
    closeFinished(*cards[std::size_t(client.card)]);
}

// Drops each half-closed client whose last bytes the card has taken and whose send queue is empty.
void SimServer::closeFinished(SimCard &card)
{
    const std::uint64_t taken = bytesTaken(card);
    for (auto &client : card.clients) {
        const Connection &link = connections[std::size_t(client->fd)];
        if (!client->dropped && link.closing && taken >= link.lastByte && client->out.isEmpty())
            dropClient(*client, "closed");
    }
}

std::uint64_t SimServer::bytesTaken(const SimCard &card) const
{
    return received[std::size_t(card.index)] - card.engine.state().rx.pending();
}

void SimServer::setReading(SimCard &card, bool on)
{
    // The pause applies to the whole card; each live client's epoll events are then brought into
    // line with it.
    card.readingPaused = !on;
    log(LogEvent(card.index, on ? "resume" : "pause")
            .add("backlog", double(card.engine.state().rx.pending()))
            .add("bound", double(BacklogLimit)));
    for (auto &client : card.clients) {
        if (!client->dropped)
            updateEvents(*client, client->writing);
    }
}

// A client is read only while its card keeps up with the requests and its
// own replies are being taken. A paused client is not watched for a close
// either: that would wake the loop until it is read again.
void SimServer::updateEvents(SimClient &client, bool writing)
{
    const SimCard &card = *cards[std::size_t(client.card)];
    const bool reading = !connections[std::size_t(client.fd)].closing && !card.readingPaused
                         && std::size_t(client.out.size()) <= SendQueuePause;
    // epoll_ctl is called only when the reading or writing state actually changes.
    if (reading == client.reading && writing == client.writing)
        return;
    client.reading = reading;
    client.writing = writing;
    epoll_event event{};
    event.events = (reading ? EPOLLIN | EPOLLRDHUP : 0u) | (writing ? EPOLLOUT : 0u);
    event.data.u64 = tag(std::uint32_t(Kind::Client), std::uint32_t(client.fd));
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, client.fd, &event);
}

// Each reply goes to every live client of the card. A client whose queue grows past SendQueueLimit
// is dropped rather than allowed to grow without end. Sending is left to flushCards.
void SimServer::cardReply(SimCard &card, const std::uint8_t *bytes, std::size_t size)
{
    for (auto &client : card.clients) {
        if (client->dropped)
            continue;
        client->out.append(reinterpret_cast<const char *>(bytes), int(size));
        if (std::size_t(client->out.size()) > SendQueueLimit) {
            client->out.clear();
            dropClient(*client, "not reading");
        } else {
            updateEvents(*client, client->writing);
        }
    }
    toFlush[std::size_t(card.index)] = true;
    if (options.log == LogFormat::None)
        return;
    if (auto event = FrameLog::replyEvent(card.index, bytes, size))
        log(event->add("clients", int(card.clients.size())));
}

void SimServer::cardOutput(SimCard &card, std::uint8_t line, bool on)
{
    log(LogEvent(card.index, "output").add("line", line).add("level", on ? 1 : 0).add("outputs", double(card.outputs)));
}

void SimServer::cardRequest(SimCard &card, const std::uint8_t *clearFrame)
{
    if (options.log != LogFormat::None)
        log(FrameLog::requestEvent(card.index, clearFrame));
}

// Sends directly only to clients that are not already waiting for EPOLLOUT. Dropped clients are
// freed only here, once nothing refers to them any more.
void SimServer::flushCards()
{
    for (auto &card : cards) {
        const auto c = std::size_t(card->index);
        if (!toFlush[c])
            continue;
        toFlush[c] = false;
        for (auto &client : card->clients) {
            if (!client->dropped && !client->out.isEmpty() && !client->writing)
                flushClient(*client);
        }
        auto &list = card->clients;
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto &client) { return client->dropped; }),
                   list.end());
    }
}

// Sends until the queue is empty or the socket is full. Any leftover bytes turn on EPOLLOUT
// watching; an emptied queue on a half-closed link may finish the close.
void SimServer::flushClient(SimClient &client)
{
    while (!client.out.isEmpty()) {
        const ssize_t n = ::send(client.fd, client.out.constData(), std::size_t(client.out.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.out.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A send error on a host that already closed its side is recorded as a normal close.
        const bool closed = connections[std::size_t(client.fd)].closing;
        dropClient(client, closed ? "closed" : "error");
        return;
    }
    updateEvents(client, !client.out.isEmpty());
    if (client.out.isEmpty() && connections[std::size_t(client.fd)].closing)
        closeFinished(*cards[std::size_t(client.card)]);
}

// The client is closed at once and taken off the card's list at the next flush.
void SimServer::dropClient(SimClient &client, const char *reason)
{
    // Calling this twice has no further effect; the SimClient object itself stays on the card's
    // list until flushCards removes it.
    if (client.dropped)
        return;
    client.dropped = true;
    ::close(client.fd);
    resumeListeners(); // a descriptor is free again
    Connection &link = connections[std::size_t(client.fd)];
    if (link.closing)
        --closing[std::size_t(client.card)];
    // Resetting the entry means later events for this descriptor number find no client.
    link = Connection();
    SimCard &card = *cards[std::size_t(client.card)];
    toFlush[std::size_t(card.index)] = true;
    int left = 0;
    for (const auto &other : card.clients)
        left += other->dropped ? 0 : 1;
    log(LogEvent(card.index, "disconnect")
            .add("peer", client.peer)
            .add("reason", QString::fromLatin1(reason))
            .add("clients", left));
}

// Lines are answered while the answers held back stay under their bound;
// beyond it standard input is left unread (and the one writing it waits)
// until the reader of standard output catches up.
void SimServer::readControl()
{
    // A file is read a few chunks at a time, so that the loop keeps serving.
    constexpr int ReadsPerTurn = 16;
    // Lines are answered first and more input is read only after that. Each call makes at most 16
    // reads, so a large file cannot hold up the cards.
    char buffer[ControlLines::MaxLine + 1];
    // Cleared here and set again only if held answers stop this call.
    controlWaits = false;
    for (int reads = 0;;) {
        while (!quitting && !answersHeldBack()) {
            const auto line = controlLines.take();
            if (!line)
                break;
            if (line->tooLong)
                output.append("error: line longer than " + QByteArray::number(ControlLines::MaxLine) + " bytes\n",
                              OutputQueue::Line::Answer);
            else if (!line->text.isEmpty())
                output.append(commands.answer(line->text), OutputQueue::Line::Answer);
        }
        if (quitting)
            break;
        if (answersHeldBack()) {
            controlWaits = true;
            break;
        }
        // Once control input has ended, no further reads are made; any lines still buffered were
        // already answered above.
        if (controlInput == ControlInput::None || reads++ == ReadsPerTurn)
            break;
        // A read never asks for more than controlLines has room for, nor more than the buffer
        // holds.
        const ssize_t n = ::read(STDIN_FILENO, buffer, std::size_t(std::min<int>(controlLines.room(), sizeof buffer)));
        if (n > 0) {
            controlLines.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The end of the input: keep serving, there is just nobody to listen to.
        controlLines.finish();
        endControl();
    }
    // Standard input is watched only while there is room to answer what it sends.
    watchControl(controlInput == ControlInput::Watched && !quitting && !controlWaits);
}

bool SimServer::answersHeldBack() const
{
    return output.heldAnswerBytes() >= HeldAnswersLimit;
}

// Whether readControl() has something to do without being woken by input.
bool SimServer::controlReady() const
{
    // A file is read without any wakeup, and so is input held back by full answers once they have
    // drained.
    return (controlWaits || controlInput == ControlInput::File) && !quitting && !answersHeldBack();
}

// Left out of the loop while answers are held back: a watched input that
// has ended would wake it all the time.
void SimServer::watchControl(bool on)
{
    // A failed EPOLL_CTL_ADD leaves controlWatched false, which open() uses to switch control
    // input off.
    if (on == controlWatched)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag(std::uint32_t(Kind::Control), 0);
    const bool done = ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, STDIN_FILENO, &event) == 0;
    controlWatched = on ? done : false;
}

void SimServer::endControl()
{
    watchControl(false);
    controlInput = ControlInput::None;
}

std::vector<std::unique_ptr<SimCard>> &SimServer::controlledCards()
{
    return cards;
}

std::int64_t SimServer::nowNs()
{
    return clock.nowNs();
}

void SimServer::catchUp(SimCard &card, std::int64_t now)
{
    // Brings the card up to now within a single call of up to PassBudget passes, without giving it
    // a turn in the loop.
    card.step(now, PassBudget);
}

void SimServer::wake(SimCard &card, std::int64_t now)
{
    // Setting due to now makes the next round of run() give the card a turn.
    runnable[std::size_t(card.index)] = true;
    due[std::size_t(card.index)] = now;
}

void SimServer::quit()
{
    quitting = true;
}

// Drains the socket until recvfrom fails. Each datagram is offered to every card, and each card
// that is addressed sends its own answer back to the sender.
void SimServer::readDiscovery()
{
    // Room for the largest datagram: a cut one could read as another request.
    static char buffer[1 << 16];
    for (;;) {
        sockaddr_storage from;
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(discoveryFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            return;
        // fromRawData does not copy, so the datagram is only valid until the next recvfrom
        // overwrites the buffer.
        const QByteArray datagram = QByteArray::fromRawData(buffer, int(n));
        for (auto &card : cards) {
            CardConfig &id = card->identity;
            const auto answer =
                DiscoveryProtocol::answerRequest(datagram, {id.mac, id.ip, id.mask, id.gateway}, DiscoveryProtocol::Port);
            if (!answer || !answer->addressed)
                continue;
            ::sendto(discoveryFd, answer->reply.constData(), std::size_t(answer->reply.size()), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(&from), length);
            // The card keeps the identity from the answer, so a command that changed it is seen by
            // later queries.
            id.mac = answer->identity.mac;
            id.ip = answer->identity.ip;
            id.mask = answer->identity.subnetMask;
            id.gateway = answer->identity.gateway;
            const Command command = answer->request.command;
            LogEvent event(card->index, "discovery");
            event.add("command", QString::fromLatin1(commandText(command))).add("from", describe(from));
            // A GetInfo request carries no value, so only the other commands log a value and
            // whether the change was made.
            if (command != Command::GetInfo)
                event.add("value", DiscoveryProtocol::toText(answer->request.value))
                    .add("result", QString::fromLatin1(answer->changed ? DiscoveryProtocol::SuccessResult
                                                                       : DiscoveryProtocol::InvalidFormatResult));
            log(event);
        }
    }
}
