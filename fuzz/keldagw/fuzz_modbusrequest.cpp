// keldagw's Modbus request handling fed arbitrary bytes from a client, as a
// connection receives them: libmodbus frames the requests, the handler
// answers each. Behind it, the hub with scripted cards: unit 1 with one
// group, unit 2 with two, unit 3 never answering. Whatever the bytes, every
// answer must be one well-formed reply, a normal one or the exception the
// handler meant to send.

#include "gateway/modbus/modbusconnection.h"
#include "tests/gateway/fakehub.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Rig
{
    Rig()
    {
        CardHub::Options options = FakeHub::quickOptions();
        options.redialMs = 60000;
        fakes = std::make_unique<FakeHub>(3, options);
        fakes->cards[1]->setGroups(2);
        fakes->cards[2]->setOpenStatus(2);
        fakes->hub->start();
        while (!fakes->hub->state(0).linkUp || !fakes->hub->state(1).linkUp)
            std::this_thread::yield();
        handler = std::make_unique<ModbusHandler>(*fakes->hub);
    }

    std::unique_ptr<FakeHub> fakes;
    std::unique_ptr<ModbusHandler> handler;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Rig rig;
    // The client's bytes, then its end of the stream: a request left
    // incomplete ends the connection at once instead of timing out.
    int fds[2];
    if (size > 60000 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (size > 0 && ::send(fds[1], data, size, 0) != ssize_t(size))
        std::abort();
    ::shutdown(fds[1], SHUT_WR);
    std::vector<int> codes;
    {
        ModbusConnection connection(*rig.handler, fds[0], QStringLiteral("fuzz"));
        for (int code; (code = connection.serveOne()) >= 0;)
            codes.push_back(code);
    }
    ::close(fds[0]);

    std::vector<std::uint8_t> replies;
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;)
        replies.insert(replies.end(), chunk, chunk + n);
    ::close(fds[1]);
    std::size_t at = 0;
    for (const int code : codes) {
        // Header (7 bytes), function, then at least one byte.
        if (replies.size() < at + 9)
            std::abort();
        const std::uint8_t *r = replies.data() + at;
        const std::size_t length = 6 + std::size_t(r[4] << 8 | r[5]);
        if (length < 9 || at + length > replies.size())
            std::abort();
        const bool exception = r[7] & 0x80;
        if (exception != (code != 0) || (exception && (r[8] != code || length != 9)))
            std::abort();
        at += length;
    }
    if (at != replies.size())
        std::abort();
    for (const auto &card : rig.fakes->cards)
        card->forgetCalls();
    return 0;
}
