#include "boardpanel/app/cardsearch.h"

#include "platform/api/keldaboard.h"

namespace CardSearch {

SearchResult listAddresses(const SearchContext &)
{
    SearchResult result;
    for (int number = 0; number < 16; ++number)
        result.ports << QString::number(number);
    return result;
}

// Probes the card numbers 0 to 15 by opening and closing them; a card that
// a tab holds open is asked whether it answers instead.
SearchResult searchCards(const SearchContext &context)
{
    SearchResult result;
    for (int number = 0; number < 16; ++number) {
        if (cancelled(context))
            break;
        const auto comno = static_cast<unsigned short>(number);
        bool found;
        if (context.openCards.contains(number)) {
            // Held by a tab: opening it again reports it open without asking
            // the card, and closing it would take it from the tab.
            found = iolb_board_getcurframeno(comno, nullptr) == 0;
        } else {
            found = iolb_board_open("PCIE", comno) == 0;
            if (found)
                iolb_board_close(comno);
        }
        if (found)
            addFound(result, QString::number(number), QString::number(number));
    }
    return result;
}

} // namespace CardSearch
