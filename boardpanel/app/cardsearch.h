#pragma once

#include "cancelflag.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

#if defined(KELDA_BUILD_NET)
class DeviceManager;
#endif

// What a list refresh or a card search hands back to the window: the items
// for the address combo and, for a search, the text naming the cards found.
struct SearchResult
{
    QStringList ports;
    QString okPorts;
};

// What a worker may use besides its cancel flag: the window's card-number
// table (serial build), safe to call while the progress dialog blocks the window,
// and the card numbers the window's tabs hold open, which stay open meanwhile.
struct SearchContext
{
    CancelFlag cancelFlag;
    std::function<int(const QString &address)> comnoForAddress;
    QSet<int> openCards{};   // initialised, so that callers may leave it out
};

// The background work of the list refresh and the card search of each build.
// They run on a worker thread and never touch widgets.
namespace CardSearch {

#if defined(KELDA_BUILD_NET)
// Every IPv4 address of the host except 127.0.0.1, then "127.0.0.1".
SearchResult searchLocalAddresses(const SearchContext &context);
// Scans with the program's one discovery client, created on first use.
// Throws std::runtime_error when the client cannot bind its socket.
SearchResult searchCards(const SearchContext &context);
// The scan with a given client. The client may have been used by a thread that
// has ended: it is pulled into the calling thread for the scan and left
// without a thread afterwards, so the next search can pull it into its own.
SearchResult searchCards(DeviceManager &client, const SearchContext &context);
// The program's discovery client; throws std::runtime_error("Failed to bind
// socket") when its socket cannot be bound (a later call tries again).
DeviceManager &discoveryClient();
#endif

#if defined(KELDA_BUILD_COM)
struct SerialPort
{
    QString name;
    bool busy = false;
};
// The serial ports of the system with their busy state.
QList<SerialPort> availableSerialPorts();
SearchResult searchSerialPorts(const SearchContext &context);
SearchResult searchSerialPorts(const QList<SerialPort> &ports, const SearchContext &context);
SearchResult searchCards(const SearchContext &context);
SearchResult searchCards(const QList<SerialPort> &ports, const SearchContext &context);
#endif

#if defined(KELDA_BUILD_PCIE)
// Probes the card numbers 0 to 15 by opening and closing them; a card that
// a tab holds open is asked whether it answers instead.
SearchResult searchCards(const SearchContext &context);
#endif

} // namespace CardSearch
