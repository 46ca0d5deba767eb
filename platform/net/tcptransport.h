#pragma once

#include "platform/core/transport.h"

#include <netinet/in.h>
#include <string>

// A network card at "IP:port" over TCP.
class TcpTransport : public Transport
{
public:
    static constexpr int ConnectTimeoutMs = 2000;
    static constexpr int SilenceMs = 6000;

    // Null when the text is not an IPv4 address and port ("[v6]:port" works too).
    static std::unique_ptr<TcpTransport> fromAddress(const std::string &address);
    // The text as given: other spellings of the same peer count as other cards.
    static std::string addressKey(const std::string &address) { return address; }

    std::unique_ptr<Connection> connect(const Waker &waker) override;
    int silenceLimitMs() const override { return SilenceMs; }

private:
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
};
