/*
 * Parses keldactl's command line in two stages. parseCommandLine reads the options in front of the
 * command word and fills CtlOptions with the transport, the address the library takes, comno and a
 * card name. Each command then builds its own QCommandLineParser and passes it to parseCommand,
 * which parses CtlOptions::arguments again from the command word on. parseCommand stores the
 * command and its usage line in file-level state, so any later usageError prints that usage and a
 * per-command --help hint instead of the general one.
 */
#include "keldactl/ctloptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Shown as the application description at the top of the general --help text.
const char *const Synopsis =
    "Drives a KELDA card from the shell through the board access library of its transport.\n"
    "\n"
    "Commands:\n"
    "  info                          card type, line counts, firmware, connection, frame number\n"
    "  read [-g GROUP]               input and output words and the lines that are on\n"
    "  write LINE on|off             switch an output (LINE = group * 32 + line)\n"
    "  delay-off 0.1|0.5|1 COUNT     output 0 on, off again after COUNT (1-9) units of seconds\n"
    "  pulse PORT -n COUNT --on MS --off MS [--prelude MS] [--positive] [--wait]\n"
    "                                a pulse train on pulse generator PORT (0-7); COUNT 65535 runs\n"
    "                                until stopped; without --positive the line ends on\n"
    "  pulse-stop PORT               stop a pulse train\n"
    "  pulse-busy PORT               print busy or idle, as far as this process learns from the\n"
    "                                card's reports (a train started before it opened shows idle)\n"
    "  watch [-d SECONDS] [-f text|csv|jsonl]\n"
    "                                one line per report of the card, until the time is up or\n"
    "                                SIGINT/SIGTERM\n"
    "  record [-d SECONDS] [--lines LINES] (--vcd FILE | --csv FILE)...\n"
    "                                record every change of the lines (default all)\n"
    "  scan [--timeout MS] [--json]  find network cards by discovery broadcast\n"
    "  set-ip MAC IP | set-gateway MAC IP | set-mask MAC MASK | set-mac MAC NEWMAC\n"
    "                                change a network card's identity (found by a scan first)\n"
    "\n"
    "'keldactl COMMAND --help' shows a command's options. Exit status: 0 done, 1 the card or the\n"
    "library reported a failure (its code and text on standard error), 2 a usage error.";

// The command whose own parser is at work, and its usage line; empty
// before (the options in front of the command).
QString currentCommand;
QString currentUsage;

// Qt's help names the program by the path it was started as.
QString helpFor(const QCommandLineParser &parser, const QString &command)
{
    // Replaces only the prefix, so Qt's rest of the usage line stays: for a program started as
    // /opt/bin/keldactl running read, "Usage: /opt/bin/keldactl [options]" becomes "Usage:
    // keldactl read [options]".
    QString text = parser.helpText();
    const QString started = QStringLiteral("Usage: ") + QCoreApplication::arguments().value(0);
    // If Qt's text does not begin with the path as started, it is returned unchanged.
    if (text.startsWith(started)) {
        QString name = QStringLiteral("Usage: keldactl");
        if (!command.isEmpty())
            name += QLatin1Char(' ') + command;
        text.replace(0, started.size(), name);
    }
    return text;
}

} // namespace

int usageError(const QString &message)
{
    std::fprintf(stderr, "keldactl: %s\n", qPrintable(message));
    // currentCommand stays empty until parseCommand runs, so errors found by parseCommandLine get
    // only the general hint.
    if (currentCommand.isEmpty())
        std::fputs("Try 'keldactl --help'.\n", stderr);
    else
        std::fprintf(stderr, "%s\nTry 'keldactl %s --help'.\n", qPrintable(currentUsage), qPrintable(currentCommand));
    return Exit::Usage;
}

int failure(const QString &line)
{
    // Printed as given, without the "keldactl:" prefix that usageError adds.
    std::fprintf(stderr, "%s\n", qPrintable(line));
    return Exit::Failure;
}

std::optional<uint> parseNumber(const QString &text, uint low, uint high)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    // toULongLong accepts a leading '+', so it is rejected here. The range check is done on the
    // 64-bit value, so 4294967296 fails against any uint high and the cast below cannot truncate.
    // For example, "8088" in [1, 65535] gives 8088, while "70000" and "+80" give nullopt.
    if (!ok || text.startsWith(QLatin1Char('+')) || value < low || value > high)
        return std::nullopt;
    return uint(value);
}

QString libraryName(Transport transport)
{
    switch (transport) {
    case Transport::Net:
        return QStringLiteral("KELDA_Net");
    case Transport::Serial:
        return QStringLiteral("KELDA");
    case Transport::Pcie:
        return QStringLiteral("KELDA_PCIE");
    }
    // Reached only for a value outside the three enumerators; callers then get an empty name.
    return QString();
}

std::optional<int> parseCommandLine(const QStringList &arguments, CtlOptions *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Synopsis));
    // Everything from the command word on is kept as positional, so a command's own options such
    // as -g or --json are not rejected here as unknown and reach the command's parser untouched.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption transportOption(
        {QStringLiteral("t"), QStringLiteral("transport")},
        QStringLiteral("net, serial or pcie (default net): picks the library KELDA_Net, KELDA or KELDA_PCIE."),
        QStringLiteral("TRANSPORT"), QStringLiteral("net"));
    const QCommandLineOption addressOption(
        {QStringLiteral("a"), QStringLiteral("address")},
        QStringLiteral("net: IP:PORT (default 127.0.0.1:8088); serial: port name or device path; pcie: card number "
                       "0-15 (default 0)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption verboseOption({QStringLiteral("v"), QStringLiteral("verbose")},
                                           QStringLiteral("Say more on standard error (watch and record: the "
                                                          "report counts and the queue's high-water mark)."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    parser.addOptions({transportOption, addressOption, verboseOption, helpOption, versionOption});
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("What to do (see above)."),
                                 QStringLiteral("COMMAND [ARGS]"));

    // Fails on unknown options placed before the command and on -t or -a without a value.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help and version are answered before a command is required, so "keldactl -h" alone exits 0.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(helpFor(parser, QString())), stdout);
        return Exit::Ok;
    }
    if (parser.isSet(versionOption)) {
        std::printf("keldactl %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return Exit::Ok;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("no command given"));
    options->command = positional.first();
    options->arguments = positional;
    // QCommandLineParser::parse treats the first element as the program name, so the command word
    // is turned into one: ["read", "-g", "1"] becomes ["keldactl read", "-g", "1"].
    options->arguments[0] = QStringLiteral("keldactl ") + positional.first();
    options->verbose = parser.isSet(verboseOption);

    const QString transport = parser.value(transportOption);
    const QString address = parser.value(addressOption);
    if (transport == QLatin1String("net")) {
        options->transport = Transport::Net;
        options->address = address.isEmpty() ? QStringLiteral("127.0.0.1:8088") : address;
        const int colon = options->address.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0 || !parseNumber(options->address.mid(colon + 1), 1, 65535))
            return usageError(QStringLiteral("-a: not IP:PORT with a port of 1 to 65535: %1").arg(options->address));
        options->cardName = options->address;
    } else if (transport == QLatin1String("serial")) {
        options->transport = Transport::Serial;
        // Serial has no default port, unlike the other two transports.
        if (address.isEmpty())
            return usageError(QStringLiteral("-t serial needs -a with a port name or device path"));
        options->address = address;
        options->cardName = address;
    } else if (transport == QLatin1String("pcie")) {
        options->transport = Transport::Pcie;
        // An empty -a means card 0, so the error below is only reached for text given explicitly,
        // such as "16" or "x".
        const auto card = parseNumber(address.isEmpty() ? QStringLiteral("0") : address, 0, 15);
        if (!card)
            return usageError(QStringLiteral("-a: a PCIe card number is 0 to 15, not %1").arg(address));
        // The PCIe library takes the card number itself as comno.
        options->address = QStringLiteral("PCIE");
        // The cast cannot lose bits because the card number is at most 15.
        options->comno = static_cast<unsigned short>(*card);
        // For example, -a 3 names the card PCIE3 in messages and recordings.
        options->cardName = QStringLiteral("PCIE%1").arg(*card);
    } else {
        return usageError(QStringLiteral("-t must be net, serial or pcie, not %1").arg(transport));
    }
    // nullopt tells main to go on and run the command.
    return std::nullopt;
}

// The caller adds the command's own options and positional arguments to the parser before calling
// this, so that both the help and the usage line include them.
std::optional<int> parseCommand(QCommandLineParser &parser, const CtlOptions &options, int minPositional,
                                int maxPositional)
{
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    parser.addOption(helpOption);
    // From here on a usage error shows this command's usage.
    currentCommand = options.command;
    // The first line of the rewritten help, for example "Usage: keldactl read [options]".
    currentUsage = helpFor(parser, options.command).section(QLatin1Char('\n'), 0, 0);
    if (!parser.parse(options.arguments))
        return usageError(QStringLiteral("%1: %2").arg(options.command, parser.errorText()));
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(helpFor(parser, options.command)), stdout);
        return Exit::Ok;
    }
    const int n = parser.positionalArguments().size();
    // minPositional and maxPositional bound the count; scan passes 0 and 0, the set commands 2 and
    // 2.
    if (n < minPositional)
        return usageError(QStringLiteral("%1: missing argument").arg(options.command));
    if (n > maxPositional)
        return usageError(QStringLiteral("%1: unexpected argument %2")
                              .arg(options.command, parser.positionalArguments().value(maxPositional)));
    return std::nullopt;
}
