// Arbitrary bytes and arbitrary clock steps into the board engine.
//
// The input is a little program: each opcode byte is followed by its
// operands.
//   0x00-0x3F  hand over the next (op + 1) bytes as received data
//   0x40-0x7F  hand over one well-formed request: command, nonce, param and
//              eight data bytes follow (11 bytes), scrambled by the codec
//   0x80-0xBF  move the clock by (op & 0x3F) * 137 us, then run one pass
//   0xC0-0xDF  run (op & 0x1F) + 1 passes
//   0xE0-0xEF  toggle input line (next byte & 31)
//   0xF0       end the run and start a new one
//   0xF1-0xFF  move the clock by up to 65 s (next two bytes), then one pass

#include "cardengine/boardengine.h"
#include "protocol/boardframe.h"
#include "tests/support/fakeclock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class FuzzBridge : public BoardEngine::Bridge
{
public:
    std::uint32_t inputs = 0;
    std::uint8_t sink = 0;

    bool inputLevel(std::uint8_t group, std::uint8_t line) override
    {
        if (group != 0 || line >= 32)
            std::abort();
        return inputs >> line & 1u;
    }
    void outputLevel(std::uint8_t group, std::uint8_t line, bool high) override
    {
        if (group != 0 || line >= 32)
            std::abort();
        sink ^= std::uint8_t(line + high);
    }
    void sendReply(const std::uint8_t *buf, std::uint8_t size) override
    {
        if (size != ReplyWireSize || buf[FrameSize] != 0 || !FrameChecksumMatches(buf))
            std::abort();
        for (std::uint8_t i = 0; i < size; ++i)
            sink ^= buf[i];
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FakeClock clock;
    FuzzBridge bridge;
    BoardEngine engine(clock, bridge);
    engine.startUp();

    std::size_t i = 0;
    auto take = [&](std::size_t n) -> const std::uint8_t * {
        if (size - i < n)
            return nullptr;
        const std::uint8_t *p = data + i;
        i += n;
        return p;
    };
    int passes = 0;
    const int passLimit = 200000;
    while (i < size && passes < passLimit) {
        const std::uint8_t op = data[i++];
        if (op < 0x40) {
            const std::size_t n = std::min<std::size_t>(op + 1u, size - i);
            engine.receive(data + i, n);
            i += n;
        } else if (op < 0x80) {
            const std::uint8_t *p = take(11);
            if (!p)
                break;
            BoardRequest r(BoardCommand(p[0]), p[2]);
            for (int k = 0; k < 8; ++k)
                r.put8(RequestField::Data + k, p[3 + k]);
            const BoardRequest::Wire f = r.wire(p[1]);
            engine.receive(f.data(), FrameSize);
        } else if (op < 0xC0) {
            clock.now += std::int64_t(op & 0x3F) * 137000;
            engine.pass();
            ++passes;
        } else if (op < 0xE0) {
            const int n = (op & 0x1F) + 1;
            for (int k = 0; k < n; ++k)
                engine.pass();
            passes += n;
        } else if (op < 0xF0) {
            const std::uint8_t *p = take(1);
            if (!p)
                break;
            bridge.inputs ^= 1u << (p[0] & 31);
        } else if (op == 0xF0) {
            engine.shutDown();
            engine.startUp();
        } else {
            const std::uint8_t *p = take(2);
            if (!p)
                break;
            clock.now += std::int64_t(p[0] << 8 | p[1]) * 1000000;
            engine.pass();
            ++passes;
        }
        const BoardEngine::State &s = engine.state();
        if (s.rxLength > FrameSize || s.halfMsTicks > 1 || s.delayOffTicks > BoardEngine::DelayOffIdle)
            std::abort();
    }
    // Let every byte that was handed over be taken in.
    for (int k = 0; k < 4096 && engine.state().rx.pending() > 0; ++k)
        engine.pass();
    return 0;
}
