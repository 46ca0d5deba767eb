#pragma once

#include "boardpanel/app/cancelflag.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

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
    QSet<int> openCards{}; // initialised, so that callers may leave it out
};

// The work of the list refresh and the card search. Each build defines
// listAddresses and searchCards in its own folder (net/, com/, pcie/). They
// never touch widgets: they run on a worker thread, except the PCIe build's
// list, which has nothing to wait for.
namespace CardSearch {

// The addresses at which a card can be opened.
SearchResult listAddresses(const SearchContext &context);
// The cards that answer.
SearchResult searchCards(const SearchContext &context);

// Shared by the builds' workers.
bool cancelled(const SearchContext &context);
// Appends a card found: item to the list, okEntry to okPorts ("," between entries).
void addFound(SearchResult &result, const QString &item, const QString &okEntry);

} // namespace CardSearch
