// A network card for the end-to-end test: the virtual board's UDP responder on
// the protocol port, started on the peer host of a private network.
//   lanvist_cardresponder <mac> <ip> <mask> <gateway>
#include "mcudevice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        qWarning("usage: lanvist_cardresponder <mac> <ip> <mask> <gateway>");
        return 2;
    }
    MCUDevice device(args.at(1), args.at(2), args.at(3), args.at(4), 23456);
    device.onConfigChanged = [&device](const QString &mac) {
        qDebug() << "card changed:" << mac << device.ipAddress() << device.gateway();
    };
    if (!device.start(args.at(2)))
        return 1;
    return app.exec();
}
