/*
 * The serial build's list refresh and card search over the system's serial ports.
 * availableSerialPorts takes a snapshot of the port names and their busy flags. The two
 * list-taking overloads walk such a snapshot and number each port through the context's
 * comnoForAddress. A free port is tried by opening and closing it, while a busy port is only asked
 * for its frame number. The context-only overloads just feed them the live snapshot.
 */
#include "boardpanel/app/com/cardsearch_com.h"

#include "platform/api/keldaboard.h"

#include <QSerialPortInfo>

namespace CardSearch {

QList<SerialPort> availableSerialPorts()
{
    QList<SerialPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPort port;
        port.name = info.portName();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        port.busy = info.isBusy();
#pragma GCC diagnostic pop
        ports << port;
    }
    return ports;
}

SearchResult listAddresses(const QList<SerialPort> &ports, const SearchContext &context)
{
    SearchResult result;
    for (const SerialPort &port : ports) {
        // Cancellation is checked between ports, so a port already being probed finishes first.
        if (cancelled(context))
            break;
        // Gives the same number each time for a port still in the window's table, and -1 once the
        // window is gone.
        const int comno = context.comnoForAddress(port.name);
        // A busy port that answers is one this program holds open.
        if (!port.busy || iolb_board_getcurframeno(static_cast<unsigned short>(comno), nullptr) == 0)
            result.ports << port.name;
    }
    return result;
}

SearchResult listAddresses(const SearchContext &context)
{
    return listAddresses(availableSerialPorts(), context);
}

SearchResult searchCards(const QList<SerialPort> &ports, const SearchContext &context)
{
    SearchResult result;
    for (const SerialPort &port : ports) {
        if (cancelled(context))
            break;
        const int comno = context.comnoForAddress(port.name);
        const auto number = static_cast<unsigned short>(comno);
        bool found = false;
        // A free port is probed by opening it under its number and closing it again at once, so no
        // card is left open.
        if (!port.busy) {
            if (iolb_board_open(port.name.toUtf8().constData(), number) == 0) {
                iolb_board_close(number);
                found = true;
            }
        } else {
            // A busy port is not opened again; it counts only if the card under this number
            // answers.
            found = iolb_board_getcurframeno(number, nullptr) == 0;
        }
        if (found)
            addFound(result, port.name, port.name);
    }
    return result;
}

SearchResult searchCards(const SearchContext &context)
{
    return searchCards(availableSerialPorts(), context);
}

} // namespace CardSearch
