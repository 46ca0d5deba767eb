#include "boardtable.h"
#include "cardtable.h"
#include "pcietransport.h"

CardTable &boardTable()
{
    static CardTable table([](const std::string &address, unsigned short comno) -> std::unique_ptr<Transport> {
        return PcieTransport::fromAddress(address, comno);
    }, &PcieTransport::addressKey);
    return table;
}
