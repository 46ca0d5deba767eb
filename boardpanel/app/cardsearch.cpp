#include "cardsearch.h"

#include "keldaboard.h"

#if defined(KELDA_BUILD_NET)
#include "devicemanager.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QThread>
#endif

#if defined(KELDA_BUILD_COM)
#include <QSerialPortInfo>
#endif

namespace {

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

#if defined(KELDA_BUILD_NET)
// Keeps the discovery client in the calling thread for one scan, and leaves it
// without a thread, and without the socket of this thread, however the scan
// ends: the search thread ends right after.
class ClientInThisThread
{
public:
    explicit ClientInThisThread(DeviceManager &client) : m_client(client)
    {
        if (m_client.thread() != QThread::currentThread())
            m_client.moveToThread(QThread::currentThread());
    }
    ~ClientInThisThread()
    {
        m_client.releaseSocket();
        if (m_client.thread() == QThread::currentThread())
            m_client.moveToThread(nullptr);
    }
    ClientInThisThread(const ClientInThisThread &) = delete;
    ClientInThisThread &operator=(const ClientInThisThread &) = delete;

private:
    DeviceManager &m_client;
};
#endif

} // namespace

namespace CardSearch {

#if defined(KELDA_BUILD_NET)
SearchResult searchLocalAddresses(const SearchContext &)
{
    SearchResult result;
    const QHostAddress loopback(QHostAddress::LocalHost);
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address == loopback)
            continue;
        result.ports << address.toString();
    }
    result.ports << QStringLiteral("127.0.0.1");
    return result;
}

DeviceManager &discoveryClient()
{
    // Kept until the process ends and never deleted: a detached search thread
    // may still be scanning while the program exits.
    static DeviceManager *const client = [] {
        auto *created = new DeviceManager();
        created->moveToThread(nullptr);
        return created;
    }();
    return *client;
}

SearchResult searchCards(DeviceManager &client, const SearchContext &context)
{
    ClientInThisThread inThisThread(client);
    const QList<DeviceInfo> devices = client.scanDevices(1000);
    SearchResult result;
    for (const DeviceInfo &device : devices) {
        if (cancelled(context))
            break;
        if (!device.isOnline)
            continue;
        addFound(result, device.ip, QStringLiteral("[%1]%2").arg(device.mac, device.ip));
    }
    return result;
}

SearchResult searchCards(const SearchContext &context)
{
    return searchCards(discoveryClient(), context);
}
#endif

#if defined(KELDA_BUILD_COM)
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

SearchResult searchSerialPorts(const QList<SerialPort> &ports, const SearchContext &context)
{
    SearchResult result;
    for (const SerialPort &port : ports) {
        if (cancelled(context))
            break;
        const int comno = context.comnoForAddress(port.name);
        // A busy port that answers is one this program holds open.
        if (!port.busy || iolb_board_getcurframeno(static_cast<unsigned short>(comno), nullptr) == 0)
            result.ports << port.name;
    }
    return result;
}

SearchResult searchSerialPorts(const SearchContext &context)
{
    return searchSerialPorts(availableSerialPorts(), context);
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
        if (!port.busy) {
            if (iolb_board_open(port.name.toUtf8().constData(), number) == 0) {
                iolb_board_close(number);
                found = true;
            }
        } else {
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
#endif

#if defined(KELDA_BUILD_PCIE)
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
#endif

} // namespace CardSearch
