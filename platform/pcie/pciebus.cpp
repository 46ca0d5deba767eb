#include "platform/pcie/pciebus.h"

#include "cardengine/boardengine.h"
#include "cardengine/enginerunner.h"
#include "cardengine/steadyclock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The card's side of the link: replies go into the socket pair. The card's
// inputs are not wired to anything and read 0.
class SocketBridge : public BoardEngine::Bridge
{
public:
    bool inputLevel(std::uint8_t, std::uint8_t) override { return false; }
    void outputLevel(std::uint8_t, std::uint8_t, bool) override {}
    void sendReply(const std::uint8_t *buf, std::uint8_t size) override
    {
        if (fd >= 0)
            ::send(fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    int fd = -1;
};

// Passes run one by one, at most, before the thread looks at the other cards.
constexpr int MaxPassesPerStep = 20000;

} // namespace

struct PcieBus::Card
{
    SteadyClock clock;
    SocketBridge bridge;
    BoardEngine engine{clock, bridge};
    EngineRunner runner{engine};
    int fd = -1; // the card's end of the socket pair; -1 while detached
    std::int64_t dueNs = 0;

    void detach()
    {
        ::close(fd);
        fd = -1;
        bridge.fd = -1;
        engine.shutDown();
    }
};

std::shared_ptr<PcieBus> PcieBus::instance()
{
    // The open cards hold it too, so it outlives the last of them; between
    // opens the cards keep their outputs.
    static const std::shared_ptr<PcieBus> bus = std::make_shared<PcieBus>();
    return bus;
}

PcieBus::PcieBus()
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PcieBus::~PcieBus()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &card : cards)
            if (card && card->fd >= 0)
                card->detach();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
    ::close(wakeFd);
}

int PcieBus::attach(unsigned cardNo)
{
    if (cardNo >= MaxCards)
        return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Card> &card = cards[cardNo];
    if (!card)
        card = std::make_unique<Card>();
    // Only the one open card of this number attaches, so a link still here
    // is the previous one, closed by the host a moment ago and not yet seen
    // by the stepping thread.
    if (card->fd >= 0)
        card->detach();
    card->fd = pair[1];
    card->bridge.fd = pair[1];
    card->engine.startUp();
    if (!running) {
        // A thread that found nothing attached has left its loop already.
        if (thread.joinable())
            thread.join();
        running = true;
        thread = std::thread(&PcieBus::run, this);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    return pair[0];
}

void PcieBus::stepCard(Card &card)
{
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(card.fd, buffer, sizeof buffer);
        if (n > 0) {
            card.runner.receive(card.clock.nowNs(), buffer, std::size_t(n), MaxPassesPerStep);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        card.detach(); // the host closed its end
        return;
    }
    card.dueNs = card.runner.step(card.clock.nowNs(), MaxPassesPerStep);
}

void PcieBus::run()
{
    std::vector<pollfd> fds;
    for (;;) {
        std::int64_t dueNs = std::numeric_limits<std::int64_t>::max();
        fds.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &card : cards) {
                if (!card || card->fd < 0)
                    continue;
                stepCard(*card);
                if (card->fd < 0)
                    continue;
                fds.push_back({card->fd, POLLIN, 0});
                dueNs = std::min(dueNs, card->dueNs);
            }
            if (fds.empty()) {
                running = false;
                return;
            }
        }
        fds.push_back({wakeFd, POLLIN, 0});
        // Bytes, a host closing its end and a new card wake the thread early.
        const std::int64_t sleepNs = std::max<std::int64_t>(0, dueNs - SteadyClock().nowNs());
        const timespec timeout{time_t(sleepNs / 1000000000), long(sleepNs % 1000000000)};
        ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (fds.back().revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
        }
    }
}
