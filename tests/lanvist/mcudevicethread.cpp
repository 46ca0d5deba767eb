#include "mcudevicethread.h"

#include "mcudevice.h"

#include <QHostAddress>
#include <QUdpSocket>

MCUDeviceThread::MCUDeviceThread(const QString &mac, const QString &ip, const QString &mask,
                                 const QString &gateway)
    : m_context(new QObject)
{
    {
        // MCUDevice takes a fixed port: find one that is free right now.
        QUdpSocket probe;
        if (probe.bind(QHostAddress(QHostAddress::Any), 0))
            m_port = probe.localPort();
    }
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
    run([this, mac, ip, mask, gateway] { m_device = new MCUDevice(mac, ip, mask, gateway, m_port, m_context); });
}

MCUDeviceThread::~MCUDeviceThread()
{
    stop();
    m_thread.quit();
    m_thread.wait();
}

template<typename F> void MCUDeviceThread::run(F &&function) const
{
    QMetaObject::invokeMethod(m_context, std::forward<F>(function), Qt::BlockingQueuedConnection);
}

quint16 MCUDeviceThread::start()
{
    bool started = false;
    run([this, &started] { started = m_device->start(m_device->ipAddress()); });
    return started ? m_port : 0;
}

void MCUDeviceThread::stop()
{
    run([this] { m_device->stop(); });
}

QString MCUDeviceThread::ipAddress() const
{
    QString ip;
    run([this, &ip] { ip = m_device->ipAddress(); });
    return ip;
}

QString MCUDeviceThread::gateway() const
{
    QString gateway;
    run([this, &gateway] { gateway = m_device->gateway(); });
    return gateway;
}
