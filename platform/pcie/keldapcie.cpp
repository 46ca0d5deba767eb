/*
 * Builds the PCIe library's single card table on first use and passes the card number through, so
 * each number reaches its own emulated card under the shared key.
 */
#include "platform/api/boardtable.h"
#include "platform/core/cardtable.h"
#include "platform/pcie/pcietransport.h"

CardTable &boardTable()
{
    static CardTable table([](const std::string &address, unsigned short comno) -> std::unique_ptr<Transport> {
        return PcieTransport::fromAddress(address, comno);
    },
                           &PcieTransport::addressKey);
    return table;
}
