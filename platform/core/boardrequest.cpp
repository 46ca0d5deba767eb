/*
 * Builds the 16-byte requests for the card. The constructor lays down a fixed header, the command
 * in byte 4 and one parameter byte in byte 6, and the factories add big-endian fields from byte 7
 * on. wire writes a per-send nonce into byte 5 of a copy and scrambles that copy, so the same
 * request can be sent again with a fresh nonce.
 */
#include "boardrequest.h"

#include "framecodec.h"

BoardRequest::BoardRequest(Command command, std::uint8_t parameter)
{
    clear[0] = 0xFA;
    clear[1] = 0x5A;
    clear[2] = 0x53;
    clear[3] = 0xFF;
    clear[4] = command;
    clear[6] = parameter;
}

BoardRequest BoardRequest::writeBit(std::uint8_t group, std::uint32_t bit, bool on)
{
    BoardRequest r(on ? SetBit : ClearBit, group);
    r.put32(7, bit);
    return r;
}

BoardRequest BoardRequest::readGroup(std::uint8_t group)
{
    return BoardRequest(ReadGroup, group);
}

BoardRequest BoardRequest::resync()
{
    return BoardRequest(Resync);
}

BoardRequest BoardRequest::delayOff(Command unit, std::uint8_t count)
{
    return BoardRequest(unit, count);
}

BoardRequest BoardRequest::pulserSetup(std::uint8_t channel, bool positive, std::uint16_t count,
                                       std::uint16_t timePositive, std::uint16_t timeNegative,
                                       std::uint16_t timeFirst)
{
    // Bit 4 marks a positive train and the low three bits hold the channel, so positive on channel
    // 3 gives 0x13.
    BoardRequest r(PulserSetup, static_cast<std::uint8_t>((positive ? 0x10 : 0x00) | (channel & 0x07)));
    r.put16(7, count);
    r.put16(9, timePositive);
    r.put16(11, timeNegative);
    r.put16(13, timeFirst);
    return r;
}

BoardRequest::Wire BoardRequest::wire(std::uint8_t nonce) const
{
    Wire w = clear;
    w[5] = nonce;
    ScrambleRequest(w.data());
    return w;
}

void BoardRequest::put32(int at, std::uint32_t value)
{
    // Most significant byte first: the value 4 at offset 7 fills bytes 7 to 10 with 00 00 00 04.
    clear[at] = static_cast<std::uint8_t>(value >> 24);
    clear[at + 1] = static_cast<std::uint8_t>(value >> 16);
    clear[at + 2] = static_cast<std::uint8_t>(value >> 8);
    clear[at + 3] = static_cast<std::uint8_t>(value);
}

void BoardRequest::put16(int at, std::uint16_t value)
{
    clear[at] = static_cast<std::uint8_t>(value >> 8);
    clear[at + 1] = static_cast<std::uint8_t>(value);
}
