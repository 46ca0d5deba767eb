#pragma once

#include "boardpanel/app/cardsearch.h"

#include <QList>
#include <QString>

// The serial build's search, besides listAddresses and searchCards, which
// look at the system's serial ports: the same work on a given list of ports.
namespace CardSearch {

struct SerialPort
{
    QString name;
    bool busy = false;
};

// The serial ports of the system with their busy state.
QList<SerialPort> availableSerialPorts();
// The ports that are free, or busy and held open by this program.
SearchResult listAddresses(const QList<SerialPort> &ports, const SearchContext &context);
// The ports with a card that answers.
SearchResult searchCards(const QList<SerialPort> &ports, const SearchContext &context);

} // namespace CardSearch
