/*
 * Runs the keldactl commands that talk to a card: info, read, write, delay-off, pulse, pulse-stop
 * and pulse-busy. runCardCommand builds a QCommandLineParser for the command, then parses and
 * range-checks every argument before it opens a Card and dispatches. A command not in its list
 * returns nullopt, untouched. Results print through StdOut; errors return through failure or
 * usageError, carrying the board's error text. Each run opens the card afresh, so the library
 * knows only what the card reports during this process.
 */
#include "keldactl/cardcommands.h"

#include "platform/api/boarderrortext.h"
#include "platform/api/cardkind.h"
#include "platform/api/delayoffunit.h"
#include "keldactl/card.h"
#include "keldactl/output.h"

#include <QCommandLineParser>
#include <QPair>
#include <QThread>
#include <QVector>

#include <cstdio>

namespace {

// Ports 0 to 7; the pulse commands refuse any other port before the card is opened.
constexpr int PulseGenerators = 8;
// Interval of the --wait poll, one isbusy call each time.
constexpr int BusyPollMs = 10;

// How the card runs a train (the emulated card does exactly this).
const char *const PulseDescription =
    "Starts a train of COUNT pulses on output PORT; the card times it. After the prelude the line\n"
    "is off for --off MS and on for --on MS, COUNT times each, and stays on when the train ends.\n"
    "With --positive each pulse starts with its on phase instead, and the line stays off at the end.\n"
    "COUNT 65535 runs until pulse-stop, which ends the train where it stands: stopped in an on\n"
    "phase, the line stays on.";
const char *const PulseStopDescription =
    "Stops the pulse train on PORT where it stands: the line keeps its level, on if the train\n"
    "was in an on phase (keldactl write PORT off switches it off).";

void printLine(const QString &line)
{
    StdOut::line(line);
}

QString hexWord(quint32 word)
{
    // Eight upper-case hex digits, zero-padded: 0x1f becomes 0x0000001F.
    return QStringLiteral("0x") + QString::number(word, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

// "in3 in7 out5": the lines of a group that are on.
QString linesOn(int group, quint32 inputs, quint32 outputs)
{
    QStringList on;
    // Bits count within the group, but the printed number is card-wide: group 1, bit 3 prints
    // in35.
    for (int bit = 0; bit < CardKind::LinesPerGroup; ++bit) {
        if (inputs >> bit & 1u)
            on << QStringLiteral("in%1").arg(group * CardKind::LinesPerGroup + bit);
    }
    for (int bit = 0; bit < CardKind::LinesPerGroup; ++bit) {
        if (outputs >> bit & 1u)
            on << QStringLiteral("out%1").arg(group * CardKind::LinesPerGroup + bit);
    }
    // "none" when no line of the group is on, inputs listed before outputs otherwise.
    return on.isEmpty() ? QStringLiteral("none") : on.join(QLatin1Char(' '));
}

int runInfo(Card &card)
{
    int type = 0;
    int firmware = 0;
    int status = 0;
    // A failed info call returns the library's status text rather than printing Unknown.
    if (!card.info(&type, &firmware, &status))
        return failure(boardErrorText(status));
    const CardKind *kind = findCardKind(type);
    const BoardLibrary &lib = card.lib();
    unsigned char frame = 0;
    // The frame number comes from a separate call; a non-zero status fails the command before
    // anything is printed.
    status = lib.board_getcurframeno(card.comno(), &frame);
    if (status != 0)
        return failure(boardErrorText(status));
    // The name exactly as the panel shows it; "Unknown" as the panel does.
    printLine(QStringLiteral("type:      %1 (code %2)")
                  .arg(kind ? QString::fromLatin1(kind->name) : QStringLiteral("Unknown"))
                  .arg(type));
    // An unknown type shows 32 inputs and 32 outputs, the same fallback outputCount uses.
    printLine(QStringLiteral("inputs:    %1").arg(kind ? kind->inputs : CardKind::LinesPerGroup));
    printLine(QStringLiteral("outputs:   %1").arg(kind ? kind->outputs : CardKind::LinesPerGroup));
    printLine(QStringLiteral("firmware:  %1").arg(firmware));
    // Any non-zero value from isconnected prints yes.
    printLine(QStringLiteral("connected: %1").arg(lib.board_isconnected(card.comno()) != 0 ? "yes" : "no"));
    printLine(QStringLiteral("frame:     %1").arg(frame));
    return Exit::Ok;
}

QString outOfRange(const QString &what, uint value, int count)
{
    // Example: group 3 on a card of 2 groups gives "group 3 out of range 0–1".
    return QStringLiteral("%1 %2 out of range 0–%3").arg(what).arg(value).arg(count - 1);
}

int runRead(Card &card, int onlyGroup)
{
    const int groups = card.groupCount();
    // Only the upper bound is checked: -1 means every group, and runCardCommand passes no other
    // negative value.
    if (onlyGroup >= groups)
        return usageError(QStringLiteral("read: ") + outOfRange(QStringLiteral("group"), uint(onlyGroup), groups));
    const BoardLibrary &lib = card.lib();
    const int first = onlyGroup >= 0 ? onlyGroup : 0;
    const int last = onlyGroup >= 0 ? onlyGroup : groups - 1;
    // Every group is read before the link check, so that single check covers the whole set of
    // words.
    QVector<QPair<quint32, quint32>> words;
    for (int group = first; group <= last; ++group)
        words.append({lib.read_inport(card.comno(), static_cast<unsigned short>(group)),
                      lib.read_outport(card.comno(), static_cast<unsigned short>(group))});
    // The words are what the card last reported: worth printing only while
    // it is still heard.
    if (const int status = card.linkStatus())
        return failure(boardErrorText(status));
    for (int group = first; group <= last; ++group) {
        // The index is offset by first, since words holds only the groups read.
        const auto [inputs, outputs] = words[group - first];
        printLine(QStringLiteral("group %1  inputs %2  outputs %3  on: %4")
                      .arg(group)
                      .arg(hexWord(inputs), hexWord(outputs), linesOn(group, inputs, outputs)));
    }
    return Exit::Ok;
}

int runPulse(Card &card, unsigned short port, const QCommandLineParser &parser, const QList<QCommandLineOption> &o)
{
    const BoardLibrary &lib = card.lib();
    // No busy check first, unlike the panel: the library learns of a train
    // only from the card's reports at its start and end, so a process that
    // has just opened the card would always find the generator idle.
    // Checked before the card was opened.
    auto value16 = [&](const QCommandLineOption &option) {
        // Unset options become 0; only prelude can be unset here, since count, on and off are
        // required earlier and all four were checked to fit 0–65535.
        return static_cast<unsigned short>(parser.isSet(option) ? parser.value(option).toUInt() : 0);
    };
    // Arguments follow pulseOptions' order: the positive flag (o[4]), then count, on, off and
    // prelude (o[0] to o[3]).
    int status = lib.board_pulser_pulse(card.comno(), port, parser.isSet(o[4]) ? 1 : 0, value16(o[0]), value16(o[1]),
                                        value16(o[2]), value16(o[3]));
    if (status != 0)
        return failure(boardErrorText(status));
    // Without --wait (o[5]) the command ends once the card has accepted the train.
    if (!parser.isSet(o[5]))
        return Exit::Ok;
    unsigned char busy = 0;
    // No time limit: the loop ends only when isbusy reports idle or returns an error, so --wait
    // with COUNT 65535 returns only after a pulse-stop or an error.
    for (;;) {
        QThread::msleep(BusyPollMs);
        status = lib.board_pulser_isbusy(card.comno(), port, &busy);
        if (status != 0)
            return failure(boardErrorText(status));
        if (busy == 0)
            return Exit::Ok;
    }
}

} // namespace

std::optional<int> runCardCommand(const CtlOptions &options)
{
    // pulse-busy has no branch of its own below; it is what reaches the end of the function.
    static const QStringList commands = {QStringLiteral("info"), QStringLiteral("read"),
                                         QStringLiteral("write"), QStringLiteral("delay-off"),
                                         QStringLiteral("pulse"), QStringLiteral("pulse-stop"),
                                         QStringLiteral("pulse-busy")};
    const QString &command = options.command;
    // Nothing is parsed or opened for a command outside the list.
    if (!commands.contains(command))
        return std::nullopt;

    // Everything the command line says is checked before the card is opened.
    QCommandLineParser parser;
    const QCommandLineOption groupOption({QStringLiteral("g"), QStringLiteral("group")},
                                         QStringLiteral("Only this group (default: every group of the card)."),
                                         QStringLiteral("GROUP"));
    // The positions matter: runPulse and the checks below use 0 count, 1 on, 2 off, 3 prelude, 4
    // positive, 5 wait.
    const QList<QCommandLineOption> pulseOptions = {
        QCommandLineOption({QStringLiteral("n"), QStringLiteral("count")},
                           QStringLiteral("Number of pulses, 1-65535 (65535: until stopped)."), QStringLiteral("COUNT")),
        QCommandLineOption(QStringLiteral("on"), QStringLiteral("Milliseconds the line is on in each pulse, 0-65535."),
                           QStringLiteral("MS")),
        QCommandLineOption(QStringLiteral("off"), QStringLiteral("Milliseconds the line is off in each pulse, 0-65535."),
                           QStringLiteral("MS")),
        QCommandLineOption(QStringLiteral("prelude"),
                           QStringLiteral("Milliseconds before the first phase; the line keeps its level (default 0)."),
                           QStringLiteral("MS")),
        QCommandLineOption(QStringLiteral("positive"),
                           QStringLiteral("Start each pulse with its on phase, and leave the line off at the end.")),
        QCommandLineOption(QStringLiteral("wait"), QStringLiteral("Return only when the train has ended (status 1 if "
                                                                  "the card stops answering meanwhile).")),
    };
    // No positional arguments unless a branch below sets them; info and read keep 0.
    int minArgs = 0;
    int maxArgs = 0;
    QString syntax;
    if (command == QLatin1String("read")) {
        parser.addOption(groupOption);
    } else if (command == QLatin1String("write")) {
        minArgs = maxArgs = 2;
        parser.addPositionalArgument(QStringLiteral("LINE"), QStringLiteral("Output line, group * 32 + line."));
        parser.addPositionalArgument(QStringLiteral("on|off"), QStringLiteral("The level."));
    } else if (command == QLatin1String("delay-off")) {
        minArgs = maxArgs = 2;
        parser.addPositionalArgument(QStringLiteral("UNIT"), QStringLiteral("0.1, 0.5 or 1 (seconds)."));
        parser.addPositionalArgument(QStringLiteral("COUNT"), QStringLiteral("1 to 9 units."));
    } else if (command.startsWith(QLatin1String("pulse"))) {
        minArgs = maxArgs = 1;
        parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("Pulse generator port, 0 to 7."));
        if (command == QLatin1String("pulse")) {
            parser.addOptions(pulseOptions);
            parser.setApplicationDescription(QString::fromLatin1(PulseDescription));
        } else if (command == QLatin1String("pulse-stop")) {
            parser.setApplicationDescription(QString::fromLatin1(PulseStopDescription));
        }
    }
    // A value from parseCommand ends the run with that exit code before any argument is converted.
    if (const auto done = parseCommand(parser, options, minArgs, maxArgs))
        return *done;
    const QStringList args = parser.positionalArguments();

    int group = -1;
    if (command == QLatin1String("read") && parser.isSet(groupOption)) {
        // Bounded only to 0–65535 here; runRead checks the group against the card's group count
        // after opening.
        const auto g = parseNumber(parser.value(groupOption), 0, 0xFFFF);
        if (!g)
            return usageError(QStringLiteral("read: -g: not a group number: %1").arg(parser.value(groupOption)));
        group = int(*g);
    }
    uint line = 0;
    bool level = false;
    if (command == QLatin1String("write")) {
        // The line is likewise checked against the card's outputs only once the card is open.
        const auto l = parseNumber(args[0], 0, 0xFFFF);
        if (!l)
            return usageError(QStringLiteral("write: not a line number: %1").arg(args[0]));
        line = *l;
        // Only lowercase on or off are taken, with no other spellings.
        if (args[1] != QLatin1String("on") && args[1] != QLatin1String("off"))
            return usageError(QStringLiteral("write: the level is on or off, not %1").arg(args[1]));
        level = args[1] == QLatin1String("on");
    }
    unsigned char unitCode = 0;
    uint count = 0;
    if (command == QLatin1String("delay-off")) {
        // The unit must be one of these strings exactly, so 0.50 or 1.0 are refused; forSeconds
        // then gets the parsed seconds.
        const QStringList units = {QStringLiteral("0.1"), QStringLiteral("0.5"), QStringLiteral("1")};
        if (!units.contains(args[0]))
            return usageError(QStringLiteral("delay-off: the unit is 0.1, 0.5 or 1 (seconds), not %1").arg(args[0]));
        unitCode = static_cast<unsigned char>(DelayOffUnit::forSeconds(args[0].toDouble()));
        const auto c = parseNumber(args[1], 1, 9);
        if (!c)
            return usageError(QStringLiteral("delay-off: the count is 1 to 9, not %1").arg(args[1]));
        count = *c;
    }
    unsigned short port = 0;
    if (command.startsWith(QLatin1String("pulse"))) {
        // pulse-stop and pulse-busy share this port check with pulse.
        const auto p = parseNumber(args[0], 0, PulseGenerators - 1);
        if (!p)
            return usageError(QStringLiteral("%1: the port is 0 to %2, not %3").arg(command).arg(PulseGenerators - 1).arg(args[0]));
        port = static_cast<unsigned short>(*p);
    }
    if (command == QLatin1String("pulse")) {
        const QStringList required = {QStringLiteral("count"), QStringLiteral("on"), QStringLiteral("off")};
        // count, on and off have no default; only prelude and the flags may be left out.
        for (int i = 0; i < 3; ++i) {
            if (!parser.isSet(pulseOptions[i]))
                return usageError(QStringLiteral("pulse: --%1 is required").arg(required[i]));
        }
        for (int i = 0; i < 4; ++i) {
            const QCommandLineOption &option = pulseOptions[i];
            // count (i = 0) must be at least 1, the times and prelude may be 0, all at most 65535;
            // the message uses the option's last name, so -n reports as --count.
            if (parser.isSet(option) && !parseNumber(parser.value(option), i == 0 ? 1 : 0, 0xFFFF))
                return usageError(QStringLiteral("pulse: --%1: not a number from %2 to 65535: %3")
                                      .arg(option.names().constLast())
                                      .arg(i == 0 ? 1 : 0)
                                      .arg(parser.value(option)));
        }
    }

    // The card is opened only now that every argument has passed; it closes when card leaves scope
    // on any return below.
    Card card(options);
    QString error;
    if (!card.open(&error))
        return failure(error);
    const BoardLibrary &lib = card.lib();
    const unsigned short comno = card.comno();

    if (command == QLatin1String("info"))
        return runInfo(card);
    if (command == QLatin1String("read"))
        return runRead(card, group);
    if (command == QLatin1String("write")) {
        // The card's own lines, as its type says, before the card is asked.
        const int outputs = card.outputCount();
        if (line >= uint(outputs))
            return usageError(QStringLiteral("write: ") + outOfRange(QStringLiteral("line"), line, outputs));
        const int status = lib.write_outbit(comno, static_cast<unsigned short>(line), level ? 1 : 0);
        return status == 0 ? Exit::Ok : failure(boardErrorText(status));
    }
    if (command == QLatin1String("delay-off")) {
        // count is 1 to 9, so the cast to a byte keeps it whole.
        const int status = lib.write_delayOff(comno, unitCode, static_cast<unsigned char>(count));
        return status == 0 ? Exit::Ok : failure(boardErrorText(status));
    }
    if (command == QLatin1String("pulse"))
        return runPulse(card, port, parser, pulseOptions);
    if (command == QLatin1String("pulse-stop")) {
        // "Not created" only says this process had not seen the train start;
        // the card has confirmed the stop either way.
        const int status = lib.board_pulser_terminate(comno, port);
        return status == 0 || status == 14 ? Exit::Ok : failure(boardErrorText(status));
    }
    // Reached only by pulse-busy, the one listed command without a branch above.
    unsigned char busy = 0;
    const int status = lib.board_pulser_isbusy(comno, port, &busy);
    if (status != 0)
        return failure(boardErrorText(status));
    printLine(busy != 0 ? QStringLiteral("busy") : QStringLiteral("idle"));
    return Exit::Ok;
}
