/*
 * Keeps an MCUDevice on a private thread and reaches it only through run(), which executes each
 * call there and blocks the caller until it is done. The device is created on that thread,
 * parented to the context, and goes with it when the thread finishes.
 */
#include "tests/lanvist/mcudevicethread.h"

#include "boardsim/net/mcudevice.h"

#include <QHostAddress>
#include <QUdpSocket>

MCUDeviceThread::MCUDeviceThread(const QString &mac, const QString &ip, const QString &mask,
                                 const QString &gateway)
    : context(new QObject)
{
    {
        // MCUDevice takes a fixed port: find one that is free right now.
        QUdpSocket probe;
        // The probe is closed at the end of this block, freeing the port for the device; port
        // stays 0 if no port could be bound.
        if (probe.bind(QHostAddress(QHostAddress::Any), 0))
            port = probe.localPort();
    }
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
    run([this, mac, ip, mask, gateway] { device = new MCUDevice(mac, ip, mask, gateway, port, context); });
}

MCUDeviceThread::~MCUDeviceThread()
{
    stop();
    thread.quit();
    thread.wait();
}

template<typename F> void MCUDeviceThread::run(F &&function) const
{
    QMetaObject::invokeMethod(context, std::forward<F>(function), Qt::BlockingQueuedConnection);
}

quint16 MCUDeviceThread::start()
{
    bool started = false;
    run([this, &started] { started = device->start(device->ipAddress()); });
    // started is written on the device's thread, but run() has returned by then.
    return started ? port : 0;
}

void MCUDeviceThread::stop()
{
    run([this] { device->stop(); });
}

QString MCUDeviceThread::ipAddress() const
{
    QString ip;
    run([this, &ip] { ip = device->ipAddress(); });
    return ip;
}

QString MCUDeviceThread::gateway() const
{
    QString gateway;
    run([this, &gateway] { gateway = device->gateway(); });
    return gateway;
}
