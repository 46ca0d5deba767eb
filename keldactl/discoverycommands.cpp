/*
 * Implements scan and the four set commands on a DeviceManager. runDiscoveryCommand matches the
 * command word, builds that command's parser, validates its arguments, and hands them to runScan
 * or to runSet with the matching SetCommands row. Each run makes its own manager through
 * makeManager. A set command first scans, then calls the row's DeviceManager member with the MAC
 * and the new value, and prints the row's success or failure text.
 */
#include "keldactl/discoverycommands.h"

#include "shared/discovery/devicemanager.h"
#include "shared/discovery/discoveryprotocol.h"

#include <QCommandLineParser>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// How long a scan listens, as Lanvist does.
constexpr int ScanMs = 1000;
// Discovery does not carry the card's TCP port: cards serve the board
// protocol on this one unless configured otherwise.
constexpr int BoardPort = 8088;

// One row per set command. valueName is the placeholder for the second positional argument in its
// help.
struct SetCommand
{
    const char *name;
    const char *valueName;
    // Lanvist's texts.
    const char *successText;
    const char *failureText;
    // Called as (manager->*operation)(mac, value). A false return prints failureText and exits
    // with Exit::Failure.
    bool (DeviceManager::*operation)(const QString &, const QString &);
};

// runDiscoveryCommand picks the row whose name equals the command word exactly; no two rows share
// a name.
const SetCommand SetCommands[] = {
    {"set-ip", "IP", "IP set successfully", "Failed to set IP", &DeviceManager::setIP},
    {"set-gateway", "IP", "Gateway set successfully", "Failed to set gateway", &DeviceManager::setGateway},
    {"set-mask", "MASK", "Subnet mask set successfully", "Failed to set subnet mask", &DeviceManager::setSubnetMask},
    {"set-mac", "NEWMAC", "MAC set successfully", "Failed to set MAC", &DeviceManager::setMAC},
};

bool isIpv4(const QString &text)
{
    // Four dotted numbers: QHostAddress alone also takes "10.0.0" for 10.0.0.0.
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    if (!dotted.match(text).hasMatch())
        return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

// Null (and the failure printed as Lanvist logs it) when the socket cannot be bound.
std::unique_ptr<DeviceManager> makeManager()
{
    // Only std::exception and its subclasses are caught. Both scan and the set commands report the
    // failure with the "Scan failed:" prefix.
    try {
        return std::make_unique<DeviceManager>();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Scan failed: %s\n", error.what());
        return nullptr;
    }
}

int runScan(int timeoutMs, bool json)
{
    const auto manager = makeManager();
    if (!manager)
        return Exit::Failure;
    const QList<DeviceInfo> found = manager->scanDevices(timeoutMs);
    if (json) {
        QJsonArray cards;
        for (const DeviceInfo &device : found) {
            // The port is the same constant for every card, since it is not learned from the
            // answers.
            cards.append(QJsonObject{{QStringLiteral("mac"), device.mac},
                                     {QStringLiteral("ip"), device.ip},
                                     {QStringLiteral("mask"), device.subnetMask},
                                     {QStringLiteral("gateway"), device.gateway},
                                     {QStringLiteral("port"), BoardPort}});
        }
        std::printf("%s", QJsonDocument(cards).toJson(QJsonDocument::Indented).constData());
        return Exit::Ok;
    }
    // Lanvist's column titles.
    const QStringList titles = {QStringLiteral("MAC"), QStringLiteral("IP"), QStringLiteral("Gateway"),
                                QStringLiteral("Subnet Mask")};
    // The title row comes first, so the column widths also cover the titles.
    QVector<QStringList> rows{titles};
    for (const DeviceInfo &device : found)
        rows.append({device.mac, device.ip, device.gateway, device.subnetMask});
    // One width per column: the longest cell in that column, titles included.
    QVector<int> widths(titles.size(), 0);
    for (const QStringList &row : rows) {
        for (int c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const QStringList &row : rows) {
        QString line;
        for (int c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        std::printf("%s\n", qPrintable(line));
    }
    // A scan that finds nothing still prints the title line and exits 0.
    return Exit::Ok;
}

int runSet(const SetCommand &command, const QString &mac, const QString &value)
{
    const auto manager = makeManager();
    if (!manager)
        return Exit::Failure;
    // The client addresses only cards it has heard of, as Lanvist's list.
    manager->scanDevices(ScanMs);
    if (!(manager.get()->*command.operation)(mac, value))
        return failure(QString::fromLatin1(command.failureText));
    std::printf("%s\n", command.successText);
    return Exit::Ok;
}

} // namespace

std::optional<int> runDiscoveryCommand(const CtlOptions &options)
{
    QCommandLineParser parser;
    if (options.command == QLatin1String("scan")) {
        const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                               QStringLiteral("Milliseconds to collect answers (default 1000)."),
                                               QStringLiteral("MS"), QString::number(ScanMs));
        const QCommandLineOption jsonOption(QStringLiteral("json"),
                                            QStringLiteral("A JSON array of {mac, ip, mask, gateway, port} (port: "
                                                           "the board port cards serve on, 8088)."));
        parser.addOptions({timeoutOption, jsonOption});
        if (const auto done = parseCommand(parser, options, 0, 0))
            return *done;
        // The default text is "1000" from ScanMs. The upper bound of 600000 ms caps a scan at ten
        // minutes.
        const auto timeout = parseNumber(parser.value(timeoutOption), 1, 600000);
        if (!timeout)
            return usageError(QStringLiteral("scan: --timeout must be 1 to 600000 ms, not %1").arg(parser.value(timeoutOption)));
        return runScan(int(*timeout), parser.isSet(jsonOption));
    }
    for (const SetCommand &command : SetCommands) {
        if (options.command != QLatin1String(command.name))
            continue;
        parser.addPositionalArgument(QStringLiteral("MAC"), QStringLiteral("The card's MAC address, as scan lists it."));
        parser.addPositionalArgument(QString::fromLatin1(command.valueName), QStringLiteral("The new value."));
        if (const auto done = parseCommand(parser, options, 2, 2))
            return *done;
        const QString mac = parser.positionalArguments().at(0);
        const QString value = parser.positionalArguments().at(1);
        // The MAC is checked as Latin-1 bytes.
        if (!DiscoveryProtocol::isValidMac(mac.toLatin1()))
            return usageError(QStringLiteral("%1: not a MAC address like 02:DE:00:00:00:01: %2").arg(options.command, mac));
        const bool newMac = options.command == QLatin1String("set-mac");
        // set-mac checks its value as a MAC address. The other three commands check theirs as a
        // dotted IPv4 address, so set-mask accepts any valid IPv4 address, including one that is
        // not a contiguous mask.
        if (newMac ? !DiscoveryProtocol::isValidMac(value.toLatin1()) : !isIpv4(value))
            return usageError(QStringLiteral("%1: not %2: %3")
                                  .arg(options.command, newMac ? QStringLiteral("a MAC address") : QStringLiteral("an IPv4 address"), value));
        return runSet(command, mac, value);
    }
    // Reached for any command that is not scan or a set command; main then reports it as unknown.
    return std::nullopt;
}
