#pragma once

#include "platform/api/delayoffunit.h"

#include <QString>

#include <cstdint>
#include <vector>

// Something a front asks a card to do. Its answer is the card's
// confirmation (CommandResult), never assumed.
struct HubCommand
{
    enum class Kind { Write,      // one output line
                      WriteLines, // consecutive output lines, each changed one in turn
                      Pulse,      // a train on a pulse generator
                      PulseStop,
                      DelayOff }; // output 0 on, and off again after count × unit

    Kind kind = Kind::Write;
    int line = 0;             // Write; WriteLines: the first line
    bool on = false;          // Write
    std::vector<bool> levels; // WriteLines: the levels of line, line + 1, ...
    int port = 0;             // Pulse, PulseStop: the generator (0-7), which drives the output of that number
    bool positive = false;
    std::uint16_t count = 0; // pulses; 65535 runs until stopped
    std::uint16_t onMs = 0;
    std::uint16_t offMs = 0;
    std::uint16_t firstMs = 0;           // before the first pulse
    int delayUnit = DelayOffUnit::Tenth; // DelayOff: a DelayOffUnit code, as iolb_write_delayOff takes it
    int delayCount = 1;                  // 1 to 9
    QString origin;                      // who asked, for the log ("modbus 127.0.0.1:40112")

    static HubCommand write(int line, bool on);
    static HubCommand writeLines(int firstLine, std::vector<bool> levels);
    static HubCommand pulse(int port, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
                            std::uint16_t firstMs, bool positive);
    static HubCommand pulseStop(int port);
    static HubCommand delayOff(int unitCode, int count);

    // "write out5 on", for the log.
    QString describe() const;
};

// A command's outcome: the board access library's status and the board
// panel's text for it ("Error Code(15):Operation timeout").
struct CommandResult
{
    int status = 0;
    QString text;

    bool ok() const { return status == 0; }
    static CommandResult of(int status);
};
