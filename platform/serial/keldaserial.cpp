/*
 * Builds the serial library's single card table on first use; each card is reached through a
 * serial transport made from its address and keyed by SerialTransport::addressKey, and the card
 * number is not used.
 */
#include "platform/api/boardtable.h"
#include "platform/core/cardtable.h"
#include "platform/serial/serialtransport.h"

CardTable &boardTable()
{
    static CardTable table([](const std::string &address, unsigned short) -> std::unique_ptr<Transport> {
        return SerialTransport::fromAddress(address);
    },
                           &SerialTransport::addressKey);
    return table;
}
