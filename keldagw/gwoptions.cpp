/*
 * Builds GatewayOptions from the command line and an optional INI file. Parser::run parses the
 * arguments and loads the file if --config is given. For each option it takes the command line's
 * values if any, else the [gateway] group's, and notes where each came from for error messages.
 * Cards get default names and unit IDs from their order, which [cardK] groups may override
 * afterwards; applyCardGroups then checks that no two cards share a name or a unit. Every error
 * returns a message with exit code 2, and --help and --version return only their text.
 */
#include "keldagw/gwoptions.h"

#include "gateway/mqtt/mqttoptions.h"
#include "shared/config/inifile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>

namespace {

// The gateway's own group: every option but --config, --help and --version,
// as key = value. Lists (card, modbus-allow) are separated by commas or spaces.
const QStringList GatewayKeys = {QStringLiteral("card"), QStringLiteral("modbus"), QStringLiteral("modbus-allow"),
                                 QStringLiteral("read-only"), QStringLiteral("log")};
// The only keys allowed in a [cardK] group.
const QStringList CardKeys = {QStringLiteral("name"), QStringLiteral("unit")};

// Where a value came from, for the message when it is wrong.
struct Value
{
    QString text;
    QString where; // "--modbus" or "gw.ini:4"
};

QStringList splitList(const QString &text)
{
    // Commas and whitespace in any mix separate items, and empty pieces are dropped, so "a, b,,c"
    // gives a, b and c.
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

std::optional<LogFormat> parseLog(const QString &text)
{
    // Exact, case-sensitive matches, unlike parseBool.
    if (text == QLatin1String("none"))
        return LogFormat::None;
    if (text == QLatin1String("text"))
        return LogFormat::Text;
    if (text == QLatin1String("jsonl"))
        return LogFormat::Jsonl;
    return std::nullopt;
}

std::optional<bool> parseBool(const QString &text)
{
    // Lowercased first, so "Yes" and "ON" are accepted.
    const QString t = text.toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("off") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// "[HOST:]PORT", HOST an IP address (IPv6 in brackets).
bool parseListen(const QString &text, QString &host, quint16 &port)
{
    QString portText = text;
    // Without a colon, the whole text is the port and the host stays the loopback address.
    host = QStringLiteral("127.0.0.1");
    // The port follows the last colon, so "[::1]:502" splits into "[::1]" and "502".
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        QString h = text.left(colon);
        portText = text.mid(colon + 1);
        // The brackets must be on both ends of the host; "[::1" keeps its bracket and then fails
        // to parse as an address.
        const bool v6 = h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'));
        if (v6)
            h = h.mid(1, h.size() - 2);
        QHostAddress address;
        if (!address.setAddress(h) || (address.protocol() == QAbstractSocket::IPv6Protocol) != v6)
            return false;
        // The host is stored in QHostAddress's own text form, without the brackets.
        host = address.toString();
    }
    bool ok = false;
    const uint p = portText.toUInt(&ok);
    // A leading + is refused explicitly, and so are an empty port and any value above 65535; 0
    // passes.
    if (!ok || portText.startsWith(QLatin1Char('+')) || p > 65535)
        return false;
    port = quint16(p);
    return true;
}

class Parser
{
public:
    GatewayParse run(const QStringList &arguments);

private:
    // Every failure gets the same frame: a prefix, a hint to run --help, and exit code 2.
    GatewayParse fail(const QString &message)
    {
        GatewayParse result;
        result.message = QStringLiteral("keldagw: %1\nTry 'keldagw --help'.").arg(message);
        result.exitCode = 2;
        return result;
    }
    bool readIni(const QString &path, QString &error);
    bool applyCardGroups(GatewayOptions &options, QString &error);

    IniFile ini;
    bool haveIni = false;
    // Keyed by option name; each value keeps the file and line it came from.
    QHash<QString, Value> gateway; // values from [gateway]
};

bool Parser::readIni(const QString &path, QString &error)
{
    if (!ini.load(path)) {
        error = ini.error();
        return false;
    }
    haveIni = true;
    // The pattern matches card0 to card999 without leading zeros, so "card01" falls through to the
    // unknown-group error. Whether the card exists is checked later, in applyCardGroups.
    static const QRegularExpression cardGroup(QStringLiteral("^card(0|[1-9][0-9]{0,2})$"));
    for (const IniFile::Group &group : ini.groups()) {
        // An unnamed group holds entries before the first header and is reported at its first key.
        if (group.name.isEmpty()) {
            error = ini.at(group.line, QStringLiteral("%1 outside a group ([gateway] or [cardK])").arg(group.entries.first().key));
            return false;
        }
        QString unknown;
        if (group.name == QLatin1String("gateway")) {
            unknown = ini.unknownKey(group, GatewayKeys);
            // If a key appears twice in [gateway], insert keeps the later value.
            for (const IniFile::Entry &entry : group.entries)
                gateway.insert(entry.key, {entry.value, QStringLiteral("%1:%2").arg(path).arg(entry.line)});
        } else if (cardGroup.match(group.name).hasMatch()) {
            unknown = ini.unknownKey(group, CardKeys);
        } else if (group.name == QLatin1String("http")) {
            // [http] keys are checked against HttpSetup's list here; [mqtt] is left to
            // MqttOptions::readIni in run().
            unknown = ini.unknownKey(group, HttpSetup::iniKeys());
        } else if (group.name == QLatin1String("mqtt")) {
            // Read with the MQTT options.
        } else {
            error = ini.at(group.line, QStringLiteral("unknown group [%1] (known: [gateway], [http], [mqtt], [card0] to [card%2])")
                                           .arg(group.name)
                                           .arg(GatewayOptions::MaxCards - 1));
            return false;
        }
        // The first group with an unknown key stops the reading.
        if (!unknown.isEmpty()) {
            error = unknown;
            return false;
        }
    }
    return true;
}

bool Parser::applyCardGroups(GatewayOptions &options, QString &error)
{
    static const QRegularExpression goodName(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    QHash<QString, int> lineOfName;
    QHash<int, int> lineOfUnit;
    if (haveIni) {
        for (const IniFile::Group &group : ini.groups()) {
            // readIni refused every group name except gateway, http, mqtt and the card pattern, so
            // a name starting with "card" here is a valid card group.
            if (!group.name.startsWith(QLatin1String("card")))
                continue;
            // mid(4) is the number after "card", and the pattern guarantees digits: "card12" gives
            // 12.
            const int k = group.name.mid(4).toInt();
            // Cards are counted from --card or card =, so [card3] with two cards is an error.
            if (k >= options.cards.size()) {
                error = ini.at(group.line, QStringLiteral("[%1] names no card: %2 cards are served").arg(group.name).arg(options.cards.size()));
                return false;
            }
            CardHub::Card &card = options.cards[k];
            if (const IniFile::Entry *name = group.find(QStringLiteral("name"))) {
                if (!goodName.match(name->value).hasMatch()) {
                    error = ini.at(name->line, QStringLiteral("name must be 1 to 64 letters, digits, _ or -: %1").arg(name->value));
                    return false;
                }
                card.name = name->value;
                lineOfName.insert(card.name, name->line);
            }
            if (const IniFile::Entry *unit = group.find(QStringLiteral("unit"))) {
                bool ok = false;
                const int u = unit->value.toInt(&ok);
                // "+5" is refused explicitly; the range is 0 to 255 because unit IDs are one byte.
                if (!ok || unit->value.startsWith(QLatin1Char('+')) || u < 0 || u > 255) {
                    error = ini.at(unit->line, QStringLiteral("unit must be a Modbus unit ID, 0 to 255: %1").arg(unit->value));
                    return false;
                }
                card.unit = u;
                lineOfUnit.insert(u, unit->line);
            }
        }
    }
    // A clash is told on the line that configured the name or unit.
    QHash<QString, int> names;
    QHash<int, int> units;
    const auto clash = [&](int first, int second, const QString &what, int line) {
        const QString text = QStringLiteral("card%1 and card%2 have the same %3").arg(first).arg(second).arg(what);
        // A value with no recorded line gives 0 from value(), and the message then has no file
        // position.
        error = line > 0 ? ini.at(line, text) : text;
        return false;
    };
    // Cards are checked in order, so the message names the earlier card first. Defaults count too:
    // [card1] name = card0 clashes with card 0's default name, and [card0] unit = 2 with card 1's
    // default unit 2.
    for (int k = 0; k < options.cards.size(); ++k) {
        const CardHub::Card &card = options.cards[k];
        if (names.contains(card.name))
            return clash(names.value(card.name), k, QStringLiteral("name %1").arg(card.name), lineOfName.value(card.name));
        if (units.contains(card.unit))
            return clash(units.value(card.unit), k, QStringLiteral("unit %1").arg(card.unit), lineOfUnit.value(card.unit));
        names.insert(card.name, k);
        units.insert(card.unit, k);
    }
    return true;
}

GatewayParse Parser::run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves KELDA cards to plant software over Modbus TCP and MQTT. Each card is a Modbus unit (card k is unit k+1 and "
        "is named cardk unless the INI file's [cardk] group sets unit= and name=). Reads are served from the state "
        "each card last reported; writes are answered once the card has confirmed them."));
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")},
                                          QStringLiteral("INI file: [gateway] takes every option below as key = value "
                                                         "(lists separated by commas); [cardK] takes name and unit of "
                                                         "card K. The command line overrides it."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption cardOption(QStringLiteral("card"),
                                        QStringLiteral("A card to serve; T = net (default), serial or pcie; "
                                                       "repeatable. net:HOST:P1-P2 serves one card on each port "
                                                       "P1..P2. Up to 256 cards."),
                                        QStringLiteral("[T:]ADDRESS"));
    const QCommandLineOption modbusOption(QStringLiteral("modbus"),
                                          QStringLiteral("Serve Modbus TCP on PORT (HOST defaults to 127.0.0.1; "
                                                         "port 0 picks a free one, told in the log)."),
                                          QStringLiteral("[HOST:]PORT"));
    const QCommandLineOption allowOption(QStringLiteral("modbus-allow"),
                                         QStringLiteral("Modbus clients let in, an address or a subnet like "
                                                        "10.0.0.0/8; repeatable (default: loopback only)."),
                                         QStringLiteral("CIDR"));
    const QCommandLineOption readOnlyOption(QStringLiteral("read-only"), QStringLiteral("Refuse every write."));
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("none | text | jsonl: one line per event on standard output "
                                                      "(default text)."),
                                       QStringLiteral("FORMAT"));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    parser.addOptions({configOption, cardOption, modbusOption, allowOption, readOnlyOption, logOption, helpOption,
                       versionOption});
    parser.addOptions(HttpSetup::commandLineOptions());
    parser.addOptions(MqttOptions::commandLineOptions());
    if (!parser.parse(MqttOptions::prepareArguments(arguments)))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
    // Help and version are looked at only after a successful parse, so --help together with a bad
    // option still fails.
    if (parser.isSet(helpOption)) {
        GatewayParse result;
        result.message = parser.helpText();
        return result;
    }
    if (parser.isSet(versionOption)) {
        GatewayParse result;
        result.message = QStringLiteral("keldagw %1").arg(QCoreApplication::applicationVersion());
        return result;
    }

    QString error;
    // The file is read before any option is applied, so its values are ready as fallbacks.
    if (parser.isSet(configOption) && !readIni(parser.value(configOption), error))
        return fail(error);
    // One value or list per option: the command line's, else the file's.
    const auto values = [&](const QCommandLineOption &option, const QString &key) {
        QVector<Value> found;
        // Each occurrence on the command line is one item, never split; only the file's text is
        // split, and only for the list keys. For single-value keys, a repeated --log or --modbus
        // leaves the last one in force through the loops below.
        if (parser.isSet(option)) {
            for (const QString &v : parser.values(option))
                found.append({v, QStringLiteral("--%1").arg(key)});
        } else if (gateway.contains(key)) {
            const Value &v = gateway.value(key);
            // Only card and modbus-allow are lists.
            const bool list = key == QLatin1String("card") || key == QLatin1String("modbus-allow");
            for (const QString &item : list ? splitList(v.text) : QStringList{v.text})
                found.append({item, v.where});
        }
        return found;
    };

    GatewayOptions options;
    for (const Value &v : values(cardOption, QStringLiteral("card"))) {
        const QVector<CardLocation> locations = parseCardLocations(v.text, error);
        if (locations.isEmpty())
            return fail(QStringLiteral("%1: %2").arg(v.where, error));
        for (const CardLocation &location : locations) {
            // The limit is checked per location, so a net port range that passes 256 cards fails
            // partway through.
            if (options.cards.size() == GatewayOptions::MaxCards)
                return fail(QStringLiteral("%1: more than %2 cards").arg(v.where).arg(GatewayOptions::MaxCards));
            // Card k is named cardk and gets unit k+1: card 0 is unit 1 and card 254 is unit 255.
            const int k = options.cards.size();
            // Unit IDs are one byte: the 256th card is unit 0.
            options.cards.append({location, QStringLiteral("card%1").arg(k), (k + 1) % 256});
        }
    }
    if (options.cards.isEmpty())
        return fail(QStringLiteral("no card to serve: give --card (or card = in the [gateway] group)"));
    // The flag wins when given. Otherwise the file's read-only decides, and with neither, readOnly
    // keeps its default.
    if (parser.isSet(readOnlyOption)) {
        options.readOnly = true;
    } else if (gateway.contains(QStringLiteral("read-only"))) {
        const Value &v = gateway.value(QStringLiteral("read-only"));
        const auto on = parseBool(v.text);
        if (!on)
            return fail(QStringLiteral("%1: read-only must be true or false, not %2").arg(v.where, v.text));
        options.readOnly = *on;
    }
    for (const Value &v : values(logOption, QStringLiteral("log"))) {
        const auto format = parseLog(v.text);
        if (!format)
            return fail(QStringLiteral("%1: log must be none, text or jsonl, not %2").arg(v.where, v.text));
        // Each value is checked, and the last valid one is kept.
        options.log = *format;
    }
    for (const Value &v : values(modbusOption, QStringLiteral("modbus"))) {
        GatewayOptions::Modbus modbus;
        if (!parseListen(v.text, modbus.host, modbus.port))
            return fail(QStringLiteral("%1: not [HOST:]PORT with an IP address and a port 0 to 65535: %2").arg(v.where, v.text));
        // Assigning engages options.modbus, which the modbus-allow check below relies on.
        options.modbus = modbus;
    }
    const QVector<Value> allowed = values(allowOption, QStringLiteral("modbus-allow"));
    // An allow list without a Modbus listener from either source is an error, reported where the
    // first allow value came from.
    if (!allowed.isEmpty()) {
        if (!options.modbus)
            return fail(QStringLiteral("%1 without --modbus").arg(allowed.first().where));
        // The filter is replaced with a fresh ClientFilter before the given entries are added.
        options.modbus->allow = ClientFilter();
        for (const Value &v : allowed) {
            if (!options.modbus->allow.add(v.text, error))
                return fail(QStringLiteral("%1: %2").arg(v.where, error));
        }
    }
    // HTTP parsing gets the file and its [http] group only when a file was read.
    if (!HttpSetup::parse(parser, haveIni ? &ini : nullptr, haveIni ? ini.group(QStringLiteral("http")) : nullptr,
                          options.http, error))
        return fail(error);
    // MQTT reads the file first, then the command line, then finish(); the || chain stops at the
    // first failure.
    if ((haveIni && !MqttOptions::readIni(ini, options.mqtt, error))
        || !MqttOptions::readCommandLine(parser, options.mqtt, error) || !MqttOptions::finish(options.mqtt, error))
        return fail(error);
    // At least one front, Modbus, MQTT or HTTP, must be configured.
    if (!options.anyFront())
        return fail(QStringLiteral("nothing to serve the cards on: give --modbus, --mqtt or --http"));
    // Card groups come last because they refer to cards by index and need the full card list.
    if (!applyCardGroups(options, error))
        return fail(error);
    GatewayParse result;
    result.options = options;
    return result;
}

} // namespace

GatewayParse parseGatewayOptions(const QStringList &arguments)
{
    // A fresh Parser on each call, so no INI data or gateway values carry over between parses.
    return Parser().run(arguments);
}

bool parseListenAddress(const QString &text, QString &host, quint16 &port)
{
    // Gives other code the same [HOST:]PORT rules used for --modbus.
    return parseListen(text, host, port);
}
