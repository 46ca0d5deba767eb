/*
 * Wraps one card: the constructor picks the library from the transport and the card number from
 * the options, open loads that library and opens the card, and the destructor closes it. Type,
 * group and output queries call getboardinfo each time, with nothing cached. When a network card
 * fails to open, a TCP connection of its own to the same address tells the error message whether
 * anything listens there.
 */
#include "keldactl/card.h"

#include "platform/api/boarderrortext.h"
#include "platform/api/cardkind.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

namespace {

// The library says only that the card did not open; a connection of our
// own tells the user whether anything listens there.
QString probeNetworkCard(const QString &address)
{
    // The last colon separates the port, so [::1]:5000 keeps the inner colons of ::1 in host.
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    QString host = address.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // Only an address, never a name to look up: the library takes no names.
    const QHostAddress ip(host);
    if (ip.isNull())
        return QStringLiteral("not an IP address and port");
    QTcpSocket socket;
    // A port that is not a number becomes 0 through toUInt.
    socket.connectToHost(ip, quint16(address.mid(colon + 1).toUInt()));
    // Waits at most 2000 ms; a connection that succeeds means something listens even though the
    // library's open failed.
    if (socket.waitForConnected(2000))
        return QStringLiteral("the port takes connections, but no card answered");
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("no answer to the connection request");
    default: {
        QString why = socket.errorString();
        // Lowercased so the text reads on after the colon in open's message.
        if (!why.isEmpty())
            why[0] = why[0].toLower();
        return why;
    }
    }
}

} // namespace

Card::Card(const CtlOptions &options)
    : options(options)
    , library(libraryName(options.transport))
    , number(options.comno)
{
}

Card::~Card()
{
    close();
}

bool Card::open(QString *error)
{
    QString why;
    if (!library.load(BoardLibrary::defaultDir(), &why)) {
        *error = QStringLiteral("keldactl: %1").arg(why);
        return false;
    }
    // The address goes to the library as UTF-8, together with the card number taken from comno.
    const int status = library.board_open(options.address.toUtf8().constData(), number);
    if (status != 0) {
        *error = boardErrorText(status);
        // Only network cards get the probe; other transports report the library's text alone.
        if (options.transport == Transport::Net)
            *error += QStringLiteral(" (%1: %2)").arg(options.address, probeNetworkCard(options.address));
        return false;
    }
    // opened guards close, so after a failed open, or on a second close, the library is not
    // called.
    opened = true;
    return true;
}

void Card::close()
{
    if (!opened)
        return;
    opened = false;
    // Clears the callback registered for this card number before the card is closed.
    library.board_setcallback(number, nullptr, nullptr);
    library.board_close(number);
}

bool Card::info(int *type, int *firmware, int *status) const
{
    // The library fills firmware first and type second through these bytes.
    unsigned char f = 0;
    unsigned char t = 0;
    *status = library.board_getboardinfo(number, &f, &t);
    *type = t;
    *firmware = f;
    return *status == 0;
}

const CardKind *Card::kind() const
{
    int type = 0;
    int firmware = 0;
    int status = 0;
    // Null both when the library cannot report and when the type code is unknown.
    return info(&type, &firmware, &status) ? findCardKind(type) : nullptr;
}

int Card::groupCount() const
{
    const CardKind *k = kind();
    if (!k)
        return 1;
    // Rounds up over the larger of inputs and outputs, with at least 1: with 32 lines per group,
    // 48 inputs and 16 outputs give (48 + 31) / 32 = 2 groups.
    return std::max(1, (std::max(k->inputs, k->outputs) + CardKind::LinesPerGroup - 1) / CardKind::LinesPerGroup);
}

int Card::outputCount() const
{
    const CardKind *k = kind();
    return k ? k->outputs : CardKind::LinesPerGroup;
}

int Card::linkStatus() const
{
    // Only the status is used; no frame number is asked for.
    return library.board_getcurframeno(number, nullptr);
}
