/*
 * Adapts a CardLink to the CardDevice interface. create picks a TCP, serial or PCIe transport from
 * the card's location, wraps it in a CardLink and hands back the device. open stores the report
 * handler and registers the static report trampoline, with this as user pointer, before the link
 * opens. The group count, card type and firmware come from CardLink constants. The other methods
 * pass their calls to the link.
 */
#include "gateway/hub/linkdevice.h"

#include "platform/core/cardlink.h"
#include "platform/net/tcptransport.h"
#include "platform/pcie/pcietransport.h"
#include "platform/serial/serialtransport.h"

namespace {

std::unique_ptr<Transport> makeTransport(const CardLocation &location)
{
    const std::string address = location.address.toStdString();
    switch (location.transport) {
    case CardLocation::Transport::Net: return TcpTransport::fromAddress(address);
    case CardLocation::Transport::Serial: return SerialTransport::fromAddress(address);
    // For PCIe the address text is read as a number; toUInt gives 0 when it is not one.
    case CardLocation::Transport::Pcie: return PcieTransport::fromAddress("PCIE", location.address.toUInt());
    }
    // Reached only for a transport value outside the three cases, and create then returns null.
    return nullptr;
}

} // namespace

std::unique_ptr<CardDevice> LinkDevice::create(const CardLocation &location, int index)
{
    std::unique_ptr<Transport> transport = makeTransport(location);
    if (!transport)
        return nullptr;
    // The number only tells the callbacks apart, and each card has its own.
    auto link = std::make_shared<CardLink>(static_cast<unsigned short>(index), std::move(transport));
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<CardDevice>(new LinkDevice(std::move(link)));
}

LinkDevice::LinkDevice(std::shared_ptr<CardLink> link)
    : link(std::move(link))
{
}

LinkDevice::~LinkDevice()
{
    // Waits for a callback in progress, so handler outlives every call.
    link->close();
}

// Matches the link's callback signature. The communication number and the last-report words are
// dropped, and frame is narrowed to 8 bits.
void LinkDevice::report(void *user, unsigned int, unsigned int group, unsigned int inputs, unsigned int outputs,
                        unsigned int, unsigned int, unsigned int frame)
{
    static_cast<LinkDevice *>(user)->handler(group, inputs, outputs, std::uint8_t(frame));
}

int LinkDevice::open(ReportHandler reportHandler)
{
    handler = std::move(reportHandler);
    // Registered first, so that the report answering the open arrives too.
    link->setCallback(&LinkDevice::report, this);
    return link->open();
}

bool LinkDevice::isConnected() const
{
    return link->isConnected();
}

int LinkDevice::groups() const
{
    return int(CardLink::GroupCount);
}

int LinkDevice::cardType() const
{
    return CardLink::CardTypeCode;
}

int LinkDevice::firmware() const
{
    return CardLink::FirmwareVersion;
}

std::uint32_t LinkDevice::outputWord(unsigned group) const
{
    return link->outputWord(group);
}

int LinkDevice::pulserBusy(unsigned port) const
{
    unsigned char busy = 0;
    // 1 while the pulser is busy, 0 when idle, -1 when the query itself fails.
    return link->pulserBusy(port, &busy) == 0 ? int(busy != 0) : -1;
}

int LinkDevice::writeBit(unsigned line, bool on)
{
    return link->writeBit(line, on);
}

int LinkDevice::delayOff(unsigned char unitCode, unsigned char count)
{
    return link->delayOff(unitCode, count);
}

int LinkDevice::pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
                      std::uint16_t firstMs)
{
    return link->pulse(port, positive, count, onMs, offMs, firstMs);
}

int LinkDevice::pulseStop(unsigned port)
{
    return link->terminatePulser(port);
}
