#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

enum class Transport { Net,
                       Serial,
                       Pcie };

// What every command shares: where the card is, and the command's own words.
struct CtlOptions
{
    Transport transport = Transport::Net;
    // As the library takes it: IP:PORT, a serial port, or "PCIE".
    QString address;
    // The card number the library is called with.
    unsigned short comno = 0;
    // A name for the card in recordings and messages (the address as given).
    QString cardName;
    bool verbose = false;
    QString command;
    // The command's arguments, its name first (for its own parser).
    QStringList arguments;
};

namespace Exit {
constexpr int Ok = 0;
constexpr int Failure = 1;
constexpr int Usage = 2;
} // namespace Exit

// Prints "keldactl: <message>" on standard error, then the command's usage
// line once parseCommand has seen the command, and the hint to --help;
// returns Exit::Usage.
int usageError(const QString &message);
// Prints the line on standard error; returns Exit::Failure.
int failure(const QString &line);

// Parses the options before the command. Returns the exit status if the
// program is done already (help, version, a usage error).
std::optional<int> parseCommandLine(const QStringList &arguments, CtlOptions *options);

// The command's own parser: parses options->arguments, answers -h, rejects
// unknown options and a wrong number of positional arguments.
std::optional<int> parseCommand(QCommandLineParser &parser, const CtlOptions &options, int minPositional,
                                int maxPositional);

// An unsigned decimal number within [low, high], or nothing.
std::optional<uint> parseNumber(const QString &text, uint low, uint high);

// The library base name of a transport.
QString libraryName(Transport transport);
