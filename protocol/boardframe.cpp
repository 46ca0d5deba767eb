/*
 * Builds board requests in clear form and turns them into wire frames. Every factory goes through
 * the constructor, which lays down the request header, the command and the parameter byte; data
 * bytes are then filled most significant first through put16 or put32. wire works on a copy, so
 * one stored request can be sent again with another nonce.
 */
#include "protocol/boardframe.h"

BoardRequest::BoardRequest(BoardCommand command, std::uint8_t parameter)
{
    std::memcpy(clear.data(), RequestHeader, sizeof RequestHeader);
    clear[RequestField::Command] = static_cast<std::uint8_t>(command);
    clear[RequestField::Param] = parameter;
}

BoardRequest BoardRequest::writeBit(std::uint8_t group, std::uint32_t bit, bool on)
{
    // The group travels in the parameter byte, and the bit number fills data bytes 7 to 10.
    BoardRequest r(on ? BoardCommand::SetBit : BoardCommand::ClearBit, group);
    r.put32(RequestField::BitNumber, bit);
    return r;
}

BoardRequest BoardRequest::readGroup(std::uint8_t group)
{
    return BoardRequest(BoardCommand::ReadGroup, group);
}

BoardRequest BoardRequest::resync()
{
    return BoardRequest(BoardCommand::Resync);
}

BoardRequest BoardRequest::delayOff(BoardCommand unit, std::uint8_t count)
{
    return BoardRequest(unit, count);
}

BoardRequest BoardRequest::pulserSetup(std::uint8_t channel, bool positive, std::uint16_t count,
                                       std::uint16_t timePositive, std::uint16_t timeNegative,
                                       std::uint16_t timeFirst)
{
    // The selector keeps the channel's low three bits and adds 0x10 for positive polarity: channel
    // 3 positive gives 0x13, and channel 9 negative gives 0x01.
    BoardRequest r(BoardCommand::PulserSetup,
                   static_cast<std::uint8_t>((positive ? PulseSelector::Positive : 0)
                                             | (channel & PulseSelector::ChannelMask)));
    r.put16(RequestField::PulseCount, count);
    r.put16(RequestField::PulsePositiveMs, timePositive);
    r.put16(RequestField::PulseNegativeMs, timeNegative);
    r.put16(RequestField::PulseFirstMs, timeFirst);
    return r;
}

BoardRequest &BoardRequest::put8(int at, std::uint8_t value)
{
    clear[at] = value;
    return *this;
}

BoardRequest &BoardRequest::put16(int at, std::uint16_t value)
{
    writeBe16(clear.data() + at, value);
    return *this;
}

BoardRequest &BoardRequest::put32(int at, std::uint32_t value)
{
    writeBe32(clear.data() + at, value);
    return *this;
}

BoardRequest::Wire BoardRequest::wire(std::uint8_t nonce) const
{
    Wire w = clear;
    // The nonce must be in place before scrambling, because ScrambleRequest derives every mask
    // from byte 5 and then writes the checksum into byte 15.
    w[RequestField::Nonce] = nonce;
    ScrambleRequest(w.data());
    return w;
}
