#pragma once

#include "boardpanel/app/cardsearch.h"

class DeviceManager;

// The network build's search, besides listAddresses and searchCards: the
// list is every IPv4 address of the host except 127.0.0.1, then "127.0.0.1";
// the search scans with the program's one discovery client, created on first
// use, and throws std::runtime_error when the client cannot bind its socket.
namespace CardSearch {

// The scan with a given client. The client may have been used by a thread that
// has ended: it is pulled into the calling thread for the scan and left
// without a thread afterwards, so the next search can pull it into its own.
SearchResult searchCards(DeviceManager &client, const SearchContext &context);
// The program's discovery client; throws std::runtime_error("Failed to bind
// socket") when its socket cannot be bound (a later call tries again).
DeviceManager &discoveryClient();

} // namespace CardSearch
