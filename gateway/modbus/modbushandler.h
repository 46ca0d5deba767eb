#pragma once

#include "gateway/hub/cardhub.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

// Answers the Modbus requests of every client: the unit ID names a card,
// reads come from the state the card last reported, writes go to the card
// and are answered once it confirmed. libmodbus receives each request and
// sends each reply; this only reads the function, the unit and the fields.
//
// The map of each unit, zero-based (G = the card's groups):
//   coils, discrete inputs   0 .. 32G-1     output / input line n
//   holding registers        0 .. 2G-1      outputs packed, 2g: lines 0-15 of group g, 2g+1: lines 16-31
//   input registers          0 .. 2G-1      inputs packed the same way
//   input registers          100 .. 107     link, frame, card type, firmware, reports (2), reports lost (2)
//   holding registers        200 + 8p + f   pulse generator p (0-7), field f (PulseField)
//   holding register         264            delayed switch-off of output 0, in 0.1 s
class ModbusHandler
{
public:
    static constexpr int StatusRegisters = 100;
    static constexpr int StatusCount = 8;
    static constexpr int PulseRegisters = 200;
    static constexpr int PulseBlock = 8;
    static constexpr int DelayOffRegister = PulseRegisters + CardState::Pulsers * PulseBlock;

    enum PulseField { Run,      // reads 1 while the train runs; 1 starts it with the fields below, 0 stops it
                      Count,    // pulses, 1-65535 (65535: until stopped)
                      OnMs,     // on time
                      OffMs,    // off time
                      FirstMs,  // delay before the first pulse
                      Polarity, // 1 positive, 0 negative
                      Spare1,
                      Spare2 };

    struct Counters
    {
        std::array<std::uint64_t, 256> requests{};   // by function code
        std::array<std::uint64_t, 256> exceptions{}; // by exception code
    };

    // One client's working space, used by one thread at a time.
    class Scratch
    {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch &) = delete;
        Scratch &operator=(const Scratch &) = delete;

    private:
        friend class ModbusHandler;
        modbus_mapping_t *mapping;
    };

    explicit ModbusHandler(CardHub &hub);

    // Answers one request as modbus_receive() gave it on ctx (the whole
    // message, header included). Returns the exception code sent, 0 for a
    // normal reply, -1 when sending failed or the message is no request (no
    // function code), which ends the connection.
    // origin names the client in the log of writes.
    int handle(modbus_t *ctx, const std::uint8_t *request, int length, Scratch &scratch, const QString &origin);

    Counters counters() const;

private:
    struct Generator
    {
        std::uint16_t count = 1;
        std::uint16_t onMs = 100;
        std::uint16_t offMs = 100;
        std::uint16_t firstMs = 0;
        std::uint16_t positive = 1;
    };
    using Generators = std::array<Generator, CardState::Pulsers>;
    struct Request;

    int read(Request &r, Scratch &scratch);
    int writeCoils(Request &r, Scratch &scratch);
    int writeRegisters(Request &r, Scratch &scratch);
    int writeSettings(Request &r, Scratch &scratch, const std::vector<std::uint16_t> &values);
    // Sends command to the card, waits for its confirmation and maps a refusal to an exception.
    int carryOut(Request &r, HubCommand command);
    int reply(Request &r, Scratch &scratch);
    int fail(Request &r, int code);

    CardHub &hub;
    std::array<int, 256> cardOfUnit;
    std::mutex settingsMutex;
    std::vector<Generators> settings; // per card, shared by the clients
    std::array<std::atomic<std::uint64_t>, 256> requestCount{};
    std::array<std::atomic<std::uint64_t>, 256> exceptionCount{};
};
