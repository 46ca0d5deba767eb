#pragma once

#include <QHostAddress>
#include <QPair>
#include <QString>
#include <QVector>

// The client addresses a server lets in: a list of subnets ("10.0.0.0/8",
// "::1/128", or a single address). An IPv4 client reaching an IPv6 socket
// (::ffff:a.b.c.d) is taken as its IPv4 address.
class ClientFilter
{
public:
    // 127.0.0.0/8 and ::1.
    static ClientFilter loopback();

    // False, with error set, when text is not a subnet or an address.
    bool add(const QString &text, QString &error);
    bool allows(const QHostAddress &client) const;
    bool isEmpty() const { return subnets.isEmpty(); }

private:
    QVector<QPair<QHostAddress, int>> subnets;
};
