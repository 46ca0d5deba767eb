// A network card for the tests that run on a private two-host network: the
// virtual board's UDP responder on the protocol port, started on the peer host.
//   kelda_cardresponder <mac> <ip> [<mask> <gateway>]
// The mask defaults to 255.255.255.0, the gateway to 198.51.100.254.
#include "boardsim/net/mcudevice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 5) {
        qWarning("usage: kelda_cardresponder <mac> <ip> [<mask> <gateway>]");
        return 2;
    }
    const QString mask = args.value(3, QStringLiteral("255.255.255.0"));
    const QString gateway = args.value(4, QStringLiteral("198.51.100.254"));
    MCUDevice device(args.at(1), args.at(2), mask, gateway, 23456);
    device.onConfigChanged = [&device](const QString &mac) {
        qDebug() << "card changed:" << mac << device.ipAddress() << device.gateway();
    };
    if (!device.start(args.at(2)))
        return 1;
    return app.exec();
}
