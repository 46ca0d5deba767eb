#include "keldasim/simoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>
#include <QTextStream>

#include <random>

namespace {

const QStringList CardKeys = {QStringLiteral("port"), QStringLiteral("mac"), QStringLiteral("ip"),
                              QStringLiteral("mask"), QStringLiteral("gateway"), QStringLiteral("inputs")};

bool isMac(const QString &text)
{
    static const QRegularExpression mac(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    return mac.match(text).hasMatch();
}

bool isIpv4(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

// The card groups of the file, checked line by line first: QSettings skips
// what it cannot read without saying where.
QString checkLines(const QString &path, int &cardGroups)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    // Card numbers as QSettings names the groups: "card1", never "card01".
    static const QRegularExpression group(QStringLiteral("^\\[card(0|[1-9]\\d*)\\]$"));
    static const QRegularExpression anyGroup(QStringLiteral("^\\[.*\\]$"));
    static const QRegularExpression entry(QStringLiteral("^([A-Za-z]+)\\s*=\\s*(.*)$"));
    QTextStream in(&file);
    int number = 0;
    bool inGroup = false;
    cardGroups = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        ++number;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
        if (const auto m = group.match(line); m.hasMatch()) {
            const QString digits = m.captured(1);
            const int card = digits.size() <= 3 ? digits.toInt() : SimOptions::MaxCards;
            if (card >= SimOptions::MaxCards)
                return QStringLiteral("%1: card %2 is beyond the last card (%3)")
                    .arg(where, digits)
                    .arg(SimOptions::MaxCards - 1);
            cardGroups = std::max(cardGroups, card + 1);
            inGroup = true;
            continue;
        }
        if (anyGroup.match(line).hasMatch())
            return QStringLiteral("%1: unknown group %2 (card groups are [card0] to [card%3])")
                .arg(where, line)
                .arg(SimOptions::MaxCards - 1);
        const auto m = entry.match(line);
        if (!m.hasMatch())
            return QStringLiteral("%1: not a [cardN] group or a key = value line: %2").arg(where, line);
        if (!inGroup)
            return QStringLiteral("%1: key %2 outside a [cardN] group").arg(where, m.captured(1));
        if (!CardKeys.contains(m.captured(1)))
            return QStringLiteral("%1: unknown key %2 (known: %3)").arg(where, m.captured(1), CardKeys.join(QStringLiteral(", ")));
    }
    return QString();
}

QString applyConfig(const QString &path, int cardGroups, QVector<CardConfig> &cards)
{
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("%1: not a readable INI file").arg(path);
    for (int c = 0; c < cardGroups; ++c) {
        const QString groupName = QStringLiteral("card%1").arg(c);
        if (!settings.childGroups().contains(groupName))
            continue;
        if (c >= cards.size())
            return QStringLiteral("%1: [%2] is beyond --cards %3").arg(path, groupName).arg(cards.size());
        settings.beginGroup(groupName);
        CardConfig &card = cards[c];
        const QString where = QStringLiteral("%1: [%2]").arg(path, groupName);
        // A value with a comma reads as a list; join it back for the message.
        auto text = [&settings](const QString &key) {
            const QVariant v = settings.value(key);
            return v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
        };
        if (settings.contains(QStringLiteral("port"))) {
            bool ok = false;
            const uint port = text(QStringLiteral("port")).toUInt(&ok);
            if (!ok || port > 65535)
                return QStringLiteral("%1 port: not a port number: %2").arg(where, text(QStringLiteral("port")));
            card.port = quint16(port);
        }
        if (settings.contains(QStringLiteral("mac"))) {
            if (!isMac(text(QStringLiteral("mac"))))
                return QStringLiteral("%1 mac: not a MAC address like 02:DE:00:00:00:01: %2")
                    .arg(where, text(QStringLiteral("mac")));
            card.mac = text(QStringLiteral("mac"));
        }
        for (const auto &[key, field] : {std::pair<QString, QString *>{QStringLiteral("ip"), &card.ip},
                                         {QStringLiteral("mask"), &card.mask},
                                         {QStringLiteral("gateway"), &card.gateway}}) {
            if (!settings.contains(key))
                continue;
            if (!isIpv4(text(key)))
                return QStringLiteral("%1 %2: not an IPv4 address: %3").arg(where, key, text(key));
            *field = text(key);
        }
        if (settings.contains(QStringLiteral("inputs"))) {
            const auto word = parseWord(text(QStringLiteral("inputs")));
            if (!word)
                return QStringLiteral("%1 inputs: not a 32-bit word (0x... or decimal): %2")
                    .arg(where, text(QStringLiteral("inputs")));
            card.inputs = *word;
        }
        settings.endGroup();
    }
    return QString();
}

// "02:DE:" and four octets: two drawn for this process, two from the card
// number, so cards differ within a process and, most likely, between them.
QString defaultMac(int card, std::uint16_t processPart)
{
    return QStringLiteral("02:DE:%1:%2:%3:%4")
        .arg(processPart >> 8, 2, 16, QLatin1Char('0'))
        .arg(processPart & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(card >> 8, 2, 16, QLatin1Char('0'))
        .arg(card & 0xFF, 2, 16, QLatin1Char('0'))
        .toUpper();
}

} // namespace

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
        QStringLiteral("Read commands on standard input, one a line: input CARD LINE 0|1; inputs CARD WORD; "
                       "toggle CARD LINE PERIOD_MS [COUNT]; status [CARD]; quit. Each is answered with \"ok\" or "
                       "\"error: <reason>\"."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    parser.addOptions({cardsOption, listenOption, portOption, discoveryOption, configOption, logOption, controlOption,
                       helpOption, versionOption});

    ParseResult result;
    auto fail = [&result](const QString &message) {
        result.message = QStringLiteral("keldasim: %1\nTry 'keldasim --help'.").arg(message);
        result.exitCode = 2;
        return result;
    };
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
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

    int cardGroups = 0;
    if (parser.isSet(configOption)) {
        const QString error = checkLines(parser.value(configOption), cardGroups);
        if (!error.isEmpty())
            return fail(error);
        if (!parser.isSet(cardsOption))
            count = std::max(1, cardGroups);
    }

    std::random_device device;
    const auto processPart = std::uint16_t(std::uniform_int_distribution<int>(0, 0xFFFF)(device));
    options.cards.resize(count);
    for (int c = 0; c < count; ++c) {
        CardConfig &card = options.cards[c];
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
    if (parser.isSet(configOption)) {
        const QString error = applyConfig(parser.value(configOption), cardGroups, options.cards);
        if (!error.isEmpty())
            return fail(error);
    }
    result.options = options;
    return result;
}
