/*
 * Accepts only the address PCIE, and only for a card number that the configuration lists. It
 * connects by attaching that card on the shared emulated bus and hands the host's socket end to a
 * Connection.
 */
#include "platform/pcie/pcietransport.h"

#include "platform/core/connection.h"
#include "platform/pcie/pciebus.h"
#include "platform/pcie/pcieconfig.h"

#include <strings.h>

std::string PcieTransport::addressKey(const std::string &address)
{
    return ::strcasecmp(address.c_str(), "PCIE") == 0 ? std::string("PCIE") : std::string();
}

std::unique_ptr<PcieTransport> PcieTransport::fromAddress(const std::string &address, unsigned cardNo)
{
    if (addressKey(address).empty() || cardNo >= PcieConfig::MaxCards)
        return nullptr;
    // The configuration file is read again on every open, so edits take effect at the next open.
    if (!PcieConfig::presentCards().test(cardNo))
        return nullptr;
    return std::unique_ptr<PcieTransport>(new PcieTransport(PcieBus::instance(), cardNo));
}

PcieTransport::PcieTransport(std::shared_ptr<PcieBus> bus, unsigned cardNo)
    : bus(std::move(bus))
    , cardNo(cardNo)
{
}

PcieTransport::~PcieTransport() = default;

std::unique_ptr<Connection> PcieTransport::connect(const Waker &)
{
    // Each connect attaches afresh; attach detaches any link of this number that is still
    // attached, so a reconnect replaces the old link and restarts the card.
    const int fd = bus->attach(cardNo);
    if (fd < 0)
        return nullptr;
    return std::make_unique<Connection>(fd, Connection::Kind::Socket);
}
