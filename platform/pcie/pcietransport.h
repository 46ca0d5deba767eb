#pragma once

#include "platform/core/transport.h"

#include <string>

class PcieBus;

// An emulated PCIe card, addressed as "PCIE" with its card number.
class PcieTransport : public Transport
{
public:
    // Null unless address is "PCIE" and the card is present.
    static std::unique_ptr<PcieTransport> fromAddress(const std::string &address, unsigned cardNo);
    // "PCIE" in any case; the card itself is the card number.
    static std::string addressKey(const std::string &address);
    ~PcieTransport() override;

    std::unique_ptr<Connection> connect(const Waker &waker) override;

private:
    PcieTransport(std::shared_ptr<PcieBus> bus, unsigned cardNo);

    std::shared_ptr<PcieBus> bus;
    unsigned cardNo;
};
