#pragma once

#include "gateway/hub/cardlocation.h"

#include <cstdint>
#include <functional>
#include <memory>

// One card as the hub drives it. The real one is a CardLink of the host
// core (LinkDevice); tests put a scripted card in its place. Results are the
// board access library's statuses (0 is success).
class CardDevice
{
public:
    // Called on a thread of the device's for every state report of the
    // card; it must return at once.
    using ReportHandler = std::function<void(unsigned group, std::uint32_t inputs, std::uint32_t outputs,
                                             std::uint8_t frame)>;

    virtual ~CardDevice() = default;

    // Blocks until the card answered (0) or could not be reached. From then
    // on the device keeps the link up by itself, dialling again when it drops,
    // and hands every report to handler until it is destroyed.
    virtual int open(ReportHandler handler) = 0;
    virtual bool isConnected() const = 0;

    virtual int groups() const = 0;
    virtual int cardType() const = 0;
    virtual int firmware() const = 0;
    // The outputs as the card last reported them to the device.
    virtual std::uint32_t outputWord(unsigned group) const = 0;
    // 1 while generator port runs a train, 0 when idle, -1 when unknown.
    virtual int pulserBusy(unsigned port) const = 0;

    // Each returns once the card confirmed, or with the reason it did not.
    virtual int writeBit(unsigned line, bool on) = 0;
    virtual int delayOff(unsigned char unitCode, unsigned char count) = 0;
    virtual int pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
                      std::uint16_t firstMs) = 0;
    virtual int pulseStop(unsigned port) = 0;
};

// Makes the device of a card; null while it cannot be made (a serial port
// held by another program). index is the card's place in the hub.
using DeviceFactory = std::function<std::unique_ptr<CardDevice>(const CardLocation &location, int index)>;
