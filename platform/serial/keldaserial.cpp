#include "boardtable.h"
#include "cardtable.h"
#include "serialtransport.h"

CardTable &boardTable()
{
    static CardTable table([](const std::string &address, unsigned short) -> std::unique_ptr<Transport> {
        return SerialTransport::fromAddress(address);
    }, &SerialTransport::addressKey);
    return table;
}
