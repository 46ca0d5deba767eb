#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

// One network card as the discovery client knows it.
struct DeviceInfo
{
    QString mac;
    QString ip;
    QString subnetMask;
    QString gateway;
    quint16 port = 0;
    bool isOnline = false;
    QDateTime lastSeen;
};

Q_DECLARE_METATYPE(DeviceInfo)
