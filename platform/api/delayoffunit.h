#pragma once

// The units iolb_write_delayOff takes as secondevery: the card counts a
// delayed switch-off in tenths, halves or whole seconds.
namespace DelayOffUnit {

constexpr int Tenth = 18;  // 0.1 s
constexpr int Half = 19;   // 0.5 s
constexpr int Second = 20; // 1 s

constexpr bool isValid(int code)
{
    return code >= Tenth && code <= Second;
}

// The code of a unit given in seconds (0.1, 0.5 or 1), or 0 for any other.
constexpr int forSeconds(double seconds)
{
    return seconds == 0.1 ? Tenth : seconds == 0.5 ? Half
                                : seconds == 1     ? Second
                                                   : 0;
}

} // namespace DelayOffUnit
