/*
 * The two helpers that every build's search worker shares: the cancel check, which reads a missing
 * flag as not cancelled, and the appending of a found card.
 */
#include "boardpanel/app/cardsearch.h"

namespace CardSearch {

bool cancelled(const SearchContext &context)
{
    return context.cancelFlag && context.cancelFlag->load();
}

void addFound(SearchResult &result, const QString &item, const QString &okEntry)
{
    if (!result.okPorts.isEmpty())
        result.okPorts += QLatin1Char(',');
    result.okPorts += okEntry;
    result.ports << item;
}

} // namespace CardSearch
