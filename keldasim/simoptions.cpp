/*
 * Turns the command line and an optional INI file into SimOptions. parseOptions checks the options
 * in turn; help and version end early with only a message, and every error ends with a message and
 * exit code 2. Each card then gets defaults: a port counted up from the base one, a MAC from a
 * per-process random part and the card number, the listen address, and fixed mask and gateway.
 * checkGroups runs before the card count is settled, since the file may set it; applyConfig runs
 * last, so the file's values replace the defaults.
 */
#include "keldasim/simoptions.h"

#include "keldasim/simcontrol.h"
#include "shared/config/inifile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>

#include <random>

namespace {

// The only keys a card group may hold; any other key is reported by unknownKey.
const QStringList CardKeys = {QStringLiteral("port"), QStringLiteral("mac"), QStringLiteral("ip"),
                              QStringLiteral("mask"), QStringLiteral("gateway"), QStringLiteral("inputs")};

// Six two-digit hex parts joined by colons, either case: "2:DE:00:00:00:01" or dashes are refused.
bool isMac(const QString &text)
{
    static const QRegularExpression mac(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    return mac.match(text).hasMatch();
}

// Four decimal parts of 0 to 255: QHostAddress would also take "1.2.3" or a
// single number, which a card's address in a file never is.
bool isDottedQuad(const QString &text)
{
    static const QRegularExpression quad(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto m = quad.match(text);
    if (!m.hasMatch())
        return false;
    for (int part = 1; part <= 4; ++part) {
        if (m.captured(part).toInt() > 255)
            return false;
    }
    return true;
}

// The card groups of the file: [card0] to [card255], each with the keys of
// CardKeys. The card count is one more than the highest group.
QString checkGroups(const IniFile &file, int &cardGroups)
{
    // Card numbers as they are written for people: "card1", never "card01".
    static const QRegularExpression cardGroup(QStringLiteral("^card(0|[1-9]\\d*)$"));
    // With groups [card0] and [card3] the count is 4; cards without a group keep their defaults.
    cardGroups = 0;
    for (const IniFile::Group &group : file.groups()) {
        // A group without a name holds keys written before any header; its first key is named in
        // the error.
        if (group.name.isEmpty())
            return file.at(group.line, QStringLiteral("key %1 outside a [cardN] group").arg(group.entries.first().key));
        const auto m = cardGroup.match(group.name);
        if (!m.hasMatch())
            return file.at(group.line, QStringLiteral("unknown group [%1] (card groups are [card0] to [card%2])")
                                           .arg(group.name)
                                           .arg(SimOptions::MaxCards - 1));
        const QString digits = m.captured(1);
        // Four or more digits can never name a card, so they are taken as MaxCards outright and
        // reported as beyond the last card without going through toInt.
        const int card = digits.size() <= 3 ? digits.toInt() : SimOptions::MaxCards;
        if (card >= SimOptions::MaxCards)
            return file.at(group.line, QStringLiteral("card %1 is beyond the last card (%2)")
                                           .arg(digits)
                                           .arg(SimOptions::MaxCards - 1));
        const QString unknown = file.unknownKey(group, CardKeys);
        if (!unknown.isEmpty())
            return unknown;
        cardGroups = std::max(cardGroups, card + 1);
    }
    return QString();
}

// Runs after checkGroups, so every group name is "card" plus digits and mid(4) is the number.
// Entries apply in file order, so a key given twice keeps its last value.
QString applyConfig(const IniFile &file, QVector<CardConfig> &cards)
{
    for (const IniFile::Group &group : file.groups()) {
        const int c = group.name.mid(4).toInt();
        // --cards below the file's highest card is an error: --cards 2 with [card3] fails here.
        if (c >= cards.size())
            return file.at(group.line, QStringLiteral("[%1] is beyond --cards %2").arg(group.name).arg(cards.size()));
        CardConfig &card = cards[c];
        for (const IniFile::Entry &entry : group.entries) {
            auto fail = [&](const QString &what) {
                return file.at(entry.line, QStringLiteral("[%1] %2: %3: %4").arg(group.name, entry.key, what, entry.value));
            };
            if (entry.key == QLatin1String("port")) {
                bool ok = false;
                // Text and negative values fail toUInt; anything above 65535 is refused as well.
                const uint port = entry.value.toUInt(&ok);
                if (!ok || port > 65535)
                    return fail(QStringLiteral("not a port number"));
                card.port = quint16(port);
            } else if (entry.key == QLatin1String("mac")) {
                if (!isMac(entry.value))
                    return fail(QStringLiteral("not a MAC address like 02:DE:00:00:00:01"));
                card.mac = entry.value;
            } else if (entry.key == QLatin1String("inputs")) {
                const auto word = parseWord(entry.value);
                if (!word)
                    return fail(QStringLiteral("not a 32-bit word (0x... or decimal)"));
                card.inputs = *word;
            } else {
                // After checkGroups only ip, mask and gateway reach this branch; the key picks
                // which field takes the address.
                if (!isDottedQuad(entry.value))
                    return fail(QStringLiteral("not an IPv4 address like 192.168.0.10"));
                QString &field = entry.key == QLatin1String("ip")     ? card.ip
                                 : entry.key == QLatin1String("mask") ? card.mask
                                                                      : card.gateway;
                field = entry.value;
            }
        }
    }
    return QString();
}

// "02:DE:" and four octets: two drawn for this process, two from the card
// number, so cards differ within a process and, most likely, between them.
QString defaultMac(int card, std::uint16_t processPart)
{
    // With processPart 0x1A2B and card 5 this gives "02:DE:1A:2B:00:05"; toUpper turns the hex
    // digits to capitals.
    return QStringLiteral("02:DE:%1:%2:%3:%4")
        .arg(processPart >> 8, 2, 16, QLatin1Char('0'))
        .arg(processPart & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(card >> 8, 2, 16, QLatin1Char('0'))
        .arg(card & 0xFF, 2, 16, QLatin1Char('0'))
        .toUpper();
}

} // namespace

// "0x" or "0X" reads the rest as hex, anything else as decimal. The 64-bit read lets a value past
// 32 bits be refused instead of wrapped: "0xFFFFFFFF" gives 4294967295, "4294967296" gives
// nullopt, "0x" alone fails.
std::optional<std::uint32_t> parseWord(const QString &text)
{
    bool ok = false;
    qulonglong value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toULongLong(&ok, 16);
    else
        value = text.toULongLong(&ok, 10);
    if (!ok || value > 0xFFFFFFFFull)
        return std::nullopt;
    return std::uint32_t(value);
}

ParseResult parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The virtual KELDA network card without a display: many cards in one process, each on a TCP port of its "
        "own, answering the board protocol. Every card's address and port are printed on start (a listen event)."));
    const QCommandLineOption cardsOption({QStringLiteral("n"), QStringLiteral("cards")},
                                         QStringLiteral("Number of cards, 1 to 256 (default 1)."), QStringLiteral("N"));
    const QCommandLineOption listenOption({QStringLiteral("l"), QStringLiteral("listen")},
                                          QStringLiteral("Address the TCP servers listen on (default 127.0.0.1)."),
                                          QStringLiteral("ADDR"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("TCP port of card 0; card i listens on PORT+i (default 8088; "
                                                       "0 = any free port for each card)."),
                                        QStringLiteral("PORT"));
    const QCommandLineOption discoveryOption(
        QStringLiteral("discovery"),
        QStringLiteral("Answer the discovery protocol on UDP 23456 for every card (binds the any-address)."));
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")},
                                          QStringLiteral("Cards described in an INI file: groups [card0], [card1], ... "
                                                         "with the keys port, mac, ip, mask, gateway, inputs."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("none | text | jsonl: one line per event on standard output "
                                                      "(default text)."),
                                       QStringLiteral("FORMAT"), QStringLiteral("text"));
    const QCommandLineOption controlOption(
        QStringLiteral("control"),
        QStringLiteral("Read commands on standard input, one a line of at most %1 bytes: %2 Each is answered with "
                       "\"ok\" or \"error: <reason>\".")
            .arg(ControlLines::MaxLine)
            .arg(SimControl::summary()));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    // Verbose elsewhere (keldactl): named here only to say so.
    QCommandLineOption notVersionOption(QStringLiteral("v"));
    notVersionOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({cardsOption, listenOption, portOption, discoveryOption, configOption, logOption, controlOption,
                       helpOption, versionOption, notVersionOption});

    ParseResult result;
    auto fail = [&result](const QString &message) {
        result.message = QStringLiteral("keldasim: %1\nTry 'keldasim --help'.").arg(message);
        result.exitCode = 2;
        return result;
    };
    // Unknown options and options missing their value fail here with the parser's own text.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
    // Without its own option, -v would be refused as an unknown option; this answer points to -V
    // instead.
    if (parser.isSet(notVersionOption))
        return fail(QStringLiteral("-v is not an option: the version is -V (--version)"));
    // Help and version come before any value is checked, so "--help --cards 0" still shows the
    // help.
    if (parser.isSet(helpOption)) {
        result.message = parser.helpText();
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.message = QStringLiteral("keldasim %1").arg(QCoreApplication::applicationVersion());
        return result;
    }

    SimOptions options;
    int count = 1;
    if (parser.isSet(cardsOption)) {
        bool ok = false;
        count = parser.value(cardsOption).toInt(&ok);
        if (!ok || count < 1 || count > SimOptions::MaxCards)
            return fail(QStringLiteral("--cards must be 1 to %1, not %2").arg(SimOptions::MaxCards).arg(parser.value(cardsOption)));
    }
    if (parser.isSet(listenOption)) {
        options.listen = parser.value(listenOption);
        // setAddress takes IPv4 and IPv6 text; the value is kept as given.
        QHostAddress address;
        if (!address.setAddress(options.listen))
            return fail(QStringLiteral("--listen: not an IP address: %1").arg(options.listen));
    }
    uint port = SimOptions::DefaultPort;
    if (parser.isSet(portOption)) {
        bool ok = false;
        port = parser.value(portOption).toUInt(&ok);
        if (!ok || port > 65535)
            return fail(QStringLiteral("--port: not a port number: %1").arg(parser.value(portOption)));
    }
    // The option has "text" as its default, so value() is "text" when --log is absent.
    const QString log = parser.value(logOption);
    if (log == QLatin1String("none"))
        options.log = LogFormat::None;
    else if (log == QLatin1String("text"))
        options.log = LogFormat::Text;
    else if (log == QLatin1String("jsonl"))
        options.log = LogFormat::Jsonl;
    else
        return fail(QStringLiteral("--log must be none, text or jsonl, not %1").arg(log));
    options.discovery = parser.isSet(discoveryOption);
    options.control = parser.isSet(controlOption);

    IniFile config;
    if (parser.isSet(configOption)) {
        if (!config.load(parser.value(configOption)))
            return fail(config.error());
        int cardGroups = 0;
        const QString error = checkGroups(config, cardGroups);
        if (!error.isEmpty())
            return fail(error);
        // --cards wins over the file; otherwise the highest group plus one, and at least 1 for a
        // file without groups.
        if (!parser.isSet(cardsOption))
            count = std::max(1, cardGroups);
    }

    std::random_device device;
    // Drawn once, so all cards of this process share the same two middle octets.
    const auto processPart = std::uint16_t(std::uniform_int_distribution<int>(0, 0xFFFF)(device));
    options.cards.resize(count);
    for (int c = 0; c < count; ++c) {
        CardConfig &card = options.cards[c];
        // Card c listens on PORT+c; --port 65534 with three cards fails at card 2, which would
        // need 65536. Port 0 leaves each card's port untouched.
        if (port != 0) {
            if (port + uint(c) > 65535)
                return fail(QStringLiteral("--port %1 leaves no port for card %2").arg(port).arg(c));
            card.port = quint16(port + uint(c));
        }
        card.mac = defaultMac(c, processPart);
        card.ip = options.listen;
        card.mask = QStringLiteral("255.255.255.0");
        card.gateway = QStringLiteral("255.255.255.0");
    }
    // Also called without --config, on an IniFile that was never loaded; values from a file
    // replace the defaults set above.
    const QString error = applyConfig(config, options.cards);
    if (!error.isEmpty())
        return fail(error);
    result.options = options;
    return result;
}
