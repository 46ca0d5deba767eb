/*
 * Runs a Modbus TCP listener. listen binds a non-blocking socket and creates an eventfd, and start
 * runs acceptLoop on its own thread. Each accepted client gets a Client record and a thread
 * running a ModbusConnection against the shared handler. clients is guarded by clientsMutex; a
 * client thread only sets finished, and reap joins and closes finished clients. stop wakes the
 * loop through the eventfd and shuts every client socket so blocked receives return, then joins
 * all threads.
 */
#include "gateway/modbus/modbusserver.h"

#include "gateway/modbus/modbusconnection.h"

#include <QHostAddress>

#include <cerrno>
#include <cstring>

#include <modbus.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString describe(const sockaddr_storage &peer)
{
    // IPv4-mapped IPv6 peers are shown as plain IPv4 addresses.
    QHostAddress address(reinterpret_cast<const sockaddr *>(&peer));
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    const quint16 port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port)
                                                    : ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    // IPv6 hosts are bracketed so the port stays separable, as in [::1]:502.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace

ModbusServer::ModbusServer(CardHub &hub, Options options, CardHub::LogSink log)
    : options(std::move(options))
    , logSink(std::move(log))
    , handler(hub)
{
}

ModbusServer::~ModbusServer()
{
    // Threads are joined before the descriptors they poll are closed.
    stop();
    if (listenFd >= 0)
        ::close(listenFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool ModbusServer::listen(QString &error)
{
    const QHostAddress host(options.host);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(options.port);
        const Q_IPV6ADDR ip = host.toIPv6Address();
        std::memcpy(&a.sin6_addr, &ip, sizeof a.sin6_addr);
        length = sizeof a;
    } else if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto &a = reinterpret_cast<sockaddr_in &>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(options.port);
        a.sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof a;
    } else {
        error = QStringLiteral("not an IP address: %1").arg(options.host);
        return false;
    }
    const QString where = host.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]:%2").arg(options.host).arg(options.port)
                              : QStringLiteral("%1:%2").arg(options.host).arg(options.port);
    // Non-blocking, so an accept after a wakeup that found no connection fails instead of hanging.
    listenFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (listenFd < 0 || ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::bind(listenFd, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || ::listen(listenFd, 128) != 0) {
        error = QStringLiteral("cannot listen on %1 for Modbus TCP: %2").arg(where, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    // The port actually bound, which differs from options.port when that is 0.
    boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(bound).sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in &>(bound).sin_port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An eventfd failure returns false with error left unset.
    return wakeFd >= 0;
}

void ModbusServer::start()
{
    acceptThread = std::thread([this] { acceptLoop(); });
}

void ModbusServer::stop()
{
    // Only a started server has an accept loop to wake; any write to the eventfd makes its poll
    // return.
    if (acceptThread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
        acceptThread.join();
    }
    {
        // A client thread blocked in a receive returns once its socket is shut.
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (const auto &client : clients)
            ::shutdown(client->fd, SHUT_RDWR);
    }
    reap(true);
}

int ModbusServer::clientCount() const
{
    std::lock_guard<std::mutex> lock(clientsMutex);
    int live = 0;
    // Clients that are finished but not yet reaped do not count.
    for (const auto &client : clients)
        live += client->finished ? 0 : 1;
    return live;
}

void ModbusServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // Other poll errors end the loop; on EINTR the zeroed revents fall through to the next
        // pass.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Any event on the eventfd means stop.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // Finished clients are reaped before each accept, so their slots free up for the
        // maxClients check.
        reap(false);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Without SOCK_NONBLOCK the client socket blocks, so each client thread waits in its
        // receive.
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const QString name = describe(peer);
        QString refusal;
        // The raw peer address is passed; ClientFilter itself unmaps IPv4-mapped addresses.
        if (!options.allow.allows(QHostAddress(reinterpret_cast<const sockaddr *>(&peer))))
            refusal = QStringLiteral("not allowed by --modbus-allow");
        else if (clientCount() >= options.maxClients)
            refusal = QStringLiteral("%1 clients already").arg(options.maxClients);
        if (!refusal.isEmpty()) {
            ::close(fd);
            log(LogEvent("refuse").add("front", QStringLiteral("modbus")).add("client", name).add("reason", refusal));
            continue;
        }
        // Each reply is one send, but a reply must never wait for an acknowledgement.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = name;
        // The reference stays valid after the move, since the record is owned by the list and
        // leaves it only in reap, which joins this thread first.
        Client &c = *client;
        int count;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            clients.push_back(std::move(client));
            count = int(clients.size());
        }
        log(LogEvent("connect").add("front", QStringLiteral("modbus")).add("client", name).add("clients", count));
        // The thread starts only after the client is listed, so stop can reach its socket.
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void ModbusServer::serve(Client &client)
{
    ModbusConnection connection(handler, client.fd, QStringLiteral("modbus ") + client.peer);
    while (connection.serveOne() >= 0) {
    }
    // The client hears of it now; the descriptor goes when the thread is joined.
    ::shutdown(client.fd, SHUT_RDWR);
    log(LogEvent("disconnect")
            .add("front", QStringLiteral("modbus"))
            .add("client", client.peer)
            .add("requests", double(connection.requests()))
            .add("reason", connection.reason()));
    // Set last, so reap never joins a thread before its disconnect is logged.
    client.finished = true;
}

void ModbusServer::reap(bool all)
{
    std::list<std::unique_ptr<Client>> done;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto it = clients.begin(); it != clients.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &client : done) {
        // Joined and closed after the lock is released, so other callers of clientCount are not
        // held up while a thread ends.
        if (client->thread.joinable())
            client->thread.join();
        ::close(client->fd);
    }
}

void ModbusServer::log(const LogEvent &event) const
{
    if (logSink)
        logSink(event);
}
