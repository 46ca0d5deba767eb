// A network card for the search test: the virtual board's UDP responder on the
// protocol port, run on the peer host of a private network.
//   boardpanel_cardresponder <mac> <ip>
#include "mcudevice.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        qWarning("usage: boardpanel_cardresponder <mac> <ip>");
        return 2;
    }
    MCUDevice device(args.at(1), args.at(2), QStringLiteral("255.255.255.0"), QStringLiteral("198.51.100.254"),
                     23456);
    if (!device.start(args.at(2)))
        return 1;
    return app.exec();
}
