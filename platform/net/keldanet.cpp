/*
 * Builds the network library's single card table on first use; every card is reached over TCP and
 * keyed by its address text, and the card number is not used.
 */
#include "platform/api/boardtable.h"
#include "platform/core/cardtable.h"
#include "platform/net/tcptransport.h"

CardTable &boardTable()
{
    static CardTable table([](const std::string &address, unsigned short) -> std::unique_ptr<Transport> {
        return TcpTransport::fromAddress(address);
    },
                           &TcpTransport::addressKey);
    return table;
}
