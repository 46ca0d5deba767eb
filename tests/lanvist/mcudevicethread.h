#pragma once

#include <QString>
#include <QThread>

class MCUDevice;
class QObject;

// The virtual board's UDP responder on a thread of its own: the discovery
// client blocks the test's thread while it scans, so the responder cannot
// share it.
class MCUDeviceThread
{
public:
    MCUDeviceThread(const QString &mac, const QString &ip, const QString &mask, const QString &gateway);
    ~MCUDeviceThread();

    // Binds a free port of the any-address; 0 when that fails.
    quint16 start();
    void stop();
    QString ipAddress() const;
    QString gateway() const;

private:
    template<typename F> void run(F &&function) const;

    QThread thread;
    QObject *context;
    MCUDevice *device = nullptr;
    quint16 port = 0;
};
