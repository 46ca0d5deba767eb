#include "boardpanel/app/net/cardsearch_net.h"

#include "shared/discovery/devicemanager.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QThread>

namespace {

// Keeps the discovery client in the calling thread for one scan, and leaves it
// without a thread, and without the socket of this thread, however the scan
// ends: the search thread ends right after.
class ClientInThisThread
{
public:
    explicit ClientInThisThread(DeviceManager &manager)
        : client(manager)
    {
        if (client.thread() != QThread::currentThread())
            client.moveToThread(QThread::currentThread());
    }
    ~ClientInThisThread()
    {
        client.releaseSocket();
        if (client.thread() == QThread::currentThread())
            client.moveToThread(nullptr);
    }
    ClientInThisThread(const ClientInThisThread &) = delete;
    ClientInThisThread &operator=(const ClientInThisThread &) = delete;

private:
    DeviceManager &client;
};

} // namespace

namespace CardSearch {

SearchResult listAddresses(const SearchContext &)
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

} // namespace CardSearch
