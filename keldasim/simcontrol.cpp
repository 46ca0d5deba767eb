/*
 * Answers control commands, one line at a time. answer() splits a line into words, looks the verb
 * up in Commands, checks the argument count and, for verbs that name a card, the card number, then
 * calls the handler through its member pointer. Handlers reach the cards only through ControlHost:
 * they change inputs or waves, log an event and wake the card, or catch cards up before reporting
 * status. ControlLines, used apart from SimControl, cuts standard input into lines and drops a
 * line too long without holding its bytes.
 */
#include "keldasim/simcontrol.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace {

// One hour; at 500000 ns per millisecond of period the largest half period is 3600000 * 500000 =
// 1.8e12 ns, far inside int64.
constexpr std::uint32_t MaxPeriodMs = 3600000;
// Beyond this a word is cut short in an answer: a line may be long.
constexpr int MaxEchoed = 32;

// Every failed command is answered with exactly one line like this, so the last line of any answer
// is "ok" or "error: ...".
QByteArray error(const QString &reason)
{
    return "error: " + reason.toUtf8() + '\n';
}

QString hex32(std::uint32_t word)
{
    return QStringLiteral("0x%1").arg(word, 8, 16, QLatin1Char('0'));
}

// One line per card; pulses lists only enabled channels as channel, sign, positive and negative
// time, count, e.g. channel 0 with 10 and 20 ms three times gives "0:+10/20ms*3". Outputs show the
// first output word only.
QByteArray statusLine(const SimCard &card)
{
    const BoardEngine::State &s = card.engine.state();
    QString pulses;
    for (int c = 0; c < BoardEngine::PulseChannels; ++c) {
        if (!s.pgEnable[c])
            continue;
        pulses += QStringLiteral("%1%2:%3%4/%5ms*%6")
                      .arg(pulses.isEmpty() ? QString() : QStringLiteral(","))
                      .arg(c)
                      .arg(s.pgPositive[c] ? '+' : '-')
                      .arg(s.pgTimePositive[c])
                      .arg(s.pgTimeNegative[c])
                      .arg(s.pgCount[c] == BoardEngine::EndlessPulses ? QStringLiteral("endless")
                                                                      : QString::number(s.pgCount[c]));
    }
    return QStringLiteral("card %1 port %2 outputs %3 inputs %4 frame %5 clients %6 pulses %7\n")
        .arg(card.index)
        .arg(card.port)
        .arg(hex32(s.outputstatus[0]), hex32(card.inputs))
        .arg(s.framenum)
        .arg(card.clients.size())
        .arg(pulses.isEmpty() ? QStringLiteral("none") : pulses)
        .toUtf8();
}

} // namespace

// The words of one command line and what they read as.
struct SimControl::Args
{
    QList<QByteArray> words; // the verb first
    std::vector<std::unique_ptr<SimCard>> &cards;
    std::int64_t now;
    SimCard *target = nullptr; // the card named first, for the commands that name one
    QString problem;           // why a read failed

    // A word echoed in an error, cut to MaxEchoed characters plus "..." so a long word cannot make
    // a long answer; a missing word shows as empty.
    QString shown(int at) const
    {
        const QString word = QString::fromUtf8(words.value(at));
        return word.size() > MaxEchoed ? word.left(MaxEchoed) + QStringLiteral("...") : word;
    }
    // Decimal or 0x hex through parseWord; nullopt for a missing word, text, or a value beyond 32
    // bits.
    std::optional<std::uint32_t> number(int at) const { return parseWord(QString::fromLatin1(words.value(at))); }
    // Sets problem and returns null for a non-number or a number past the last card; with 4 cards,
    // "4" gives "no card 4 (cards 0 to 3)".
    SimCard *card(int at)
    {
        const auto c = number(at);
        if (!c || *c >= cards.size()) {
            problem = QStringLiteral("no card %1 (cards 0 to %2)").arg(shown(at)).arg(cards.size() - 1);
            return nullptr;
        }
        return cards[*c].get();
    }
    std::optional<std::uint8_t> inputLine(int at)
    {
        const auto line = number(at);
        if (!line || *line >= std::uint32_t(BoardEngine::LinesPerGroup)) {
            problem = QStringLiteral("no input line %1 (lines 0 to %2)").arg(shown(at)).arg(BoardEngine::LinesPerGroup - 1);
            return std::nullopt;
        }
        return std::uint8_t(*line);
    }
};

// In the order the unknown-command answer lists them.
const SimControl::Command SimControl::Commands[] = {
    {"input", "CARD LINE 0|1", "", true, 3, 3, &SimControl::input},
    {"inputs", "CARD WORD", "", true, 2, 2, &SimControl::inputs},
    {"toggle", "CARD LINE PERIOD_MS [COUNT]",
     "a square wave on an input line: PERIOD_MS is the whole period (the line flips every PERIOD_MS/2), COUNT the "
     "number of periods (endless without); PERIOD_MS 0 stops the wave and leaves the line as it is",
     true, 3, 4, &SimControl::toggle},
    {"status", "[CARD]", "", false, 0, 1, &SimControl::status},
    {"quit", "", "", false, 0, 0, &SimControl::quit},
};

SimControl::SimControl(ControlHost &host)
    : host(host)
{
}

QString SimControl::summary()
{
    QStringList usages;
    QStringList explained;
    for (const Command &command : Commands) {
        const QString usage = QString::fromLatin1(command.verb)
                              + (*command.usage ? QLatin1Char(' ') + QLatin1String(command.usage) : QString());
        usages << usage;
        if (*command.explain)
            explained << QStringLiteral("%1: %2.").arg(QLatin1String(command.verb), QLatin1String(command.explain));
    }
    return usages.join(QStringLiteral("; ")) + QStringLiteral(". ") + explained.join(QLatin1Char(' '));
}

QByteArray SimControl::answer(const QByteArray &line)
{
    // simplified() trims and collapses every whitespace run into one space, so splitting on ' '
    // yields no empty words between arguments.
    Args args{line.simplified().split(' '), host.controlledCards(), host.nowNs(), nullptr, QString()};
    const QByteArray verb = args.words.first();
    for (const Command &command : Commands) {
        if (verb != command.verb)
            continue;
        // The verb is not counted: "toggle 0 3 100" has 3 arguments, inside toggle's 3 to 4.
        const int count = args.words.size() - 1;
        if (count < command.minArgs || count > command.maxArgs) {
            QString usage = QStringLiteral("usage: %1").arg(QLatin1String(command.verb));
            if (*command.usage)
                usage += QLatin1Char(' ') + QLatin1String(command.usage);
            if (*command.explain)
                usage += QStringLiteral(" (%1)").arg(QLatin1String(command.explain));
            return error(usage);
        }
        // Checked before the handler runs, so handlers of card-naming commands may use target
        // without a null check.
        if (command.namesCard && !(args.target = args.card(1)))
            return error(args.problem);
        return (this->*command.handler)(args);
    }
    QStringList verbs;
    for (const Command &command : Commands)
        verbs << QLatin1String(command.verb);
    // An unknown verb is answered with every verb in table order.
    return error(QStringLiteral("unknown command %1 (%2)").arg(args.shown(0), verbs.join(QStringLiteral(", "))));
}

QByteArray SimControl::quit(Args &)
{
    host.quit();
    return "ok\n";
}

// status does not name a card in the table, so its optional card is checked here; each card is
// caught up to now before its line is built.
QByteArray SimControl::status(Args &args)
{
    QByteArray text;
    if (args.words.size() == 2) {
        SimCard *card = args.card(1);
        if (!card)
            return error(args.problem);
        host.catchUp(*card, args.now);
        text += statusLine(*card);
    } else {
        for (auto &card : args.cards) {
            host.catchUp(*card, args.now);
            text += statusLine(*card);
        }
    }
    return text + "ok\n";
}

QByteArray SimControl::input(Args &args)
{
    SimCard *card = args.target;
    const auto line = args.inputLine(2);
    if (!line)
        return error(args.problem);
    const QByteArray &level = args.words[3];
    if (level != "0" && level != "1")
        return error(QStringLiteral("level must be 0 or 1, not %1").arg(args.shown(3)));
    const std::uint32_t bit = 1u << *line;
    const std::uint32_t word = level == "1" ? card->inputs | bit : card->inputs & ~bit;
    return setInputs(args, word, LogEvent(card->index, "input").add("line", *line).add("level", level == "1" ? 1 : 0));
}

QByteArray SimControl::inputs(Args &args)
{
    SimCard *card = args.target;
    const auto word = args.number(2);
    if (!word)
        return error(QStringLiteral("not a 32-bit word: %1").arg(args.shown(2)));
    return setInputs(args, *word, LogEvent(card->index, "input"));
}

// The card first runs its engine up to now with the old word, then takes the new one; the log
// holds the whole word, and the wake makes the card run at once.
QByteArray SimControl::setInputs(Args &args, std::uint32_t word, LogEvent event)
{
    args.target->setInputs(args.now, word);
    host.log(event.add("inputs", double(word)));
    host.wake(*args.target, args.now);
    return "ok\n";
}

// halfPeriodNs is the period times 500000: 100 ms flips the line every 50 ms. flipsLeft is twice
// the count, so COUNT 3 gives 6 flips and the line ends as it began. The first flip is due now.
QByteArray SimControl::toggle(Args &args)
{
    SimCard *card = args.target;
    const auto line = args.inputLine(2);
    if (!line)
        return error(args.problem);
    const auto period = args.number(3);
    if (!period || *period > MaxPeriodMs)
        return error(QStringLiteral("period must be 0 to %1 ms, not %2").arg(MaxPeriodMs).arg(args.shown(3)));
    std::int64_t count = -1; // endless
    if (args.words.size() == 5) {
        const auto periods = args.number(4);
        if (!periods || *periods < 1)
            return error(QStringLiteral("count must be 1 or more, not %1").arg(args.shown(4)));
        count = *periods;
    }
    auto &toggles = card->toggles;
    // Any wave already on the line is removed first, so a line has at most one wave and period 0
    // only stops it.
    toggles.erase(std::remove_if(toggles.begin(), toggles.end(),
                                 [line](const SimCard::Toggle &t) { return t.line == *line; }),
                  toggles.end());
    // Period 0 stops the wave where it is.
    if (*period > 0) {
        SimCard::Toggle t;
        t.line = *line;
        t.halfPeriodNs = std::int64_t(*period) * 500000;
        t.nextNs = args.now;
        t.flipsLeft = count < 0 ? -1 : 2 * count;
        toggles.push_back(t);
    }
    // count is logged as -1 for an endless wave.
    host.log(LogEvent(card->index, "input")
                 .add("line", *line)
                 .add("toggle_period_ms", int(*period))
                 .add("count", double(count)));
    host.wake(*card, args.now);
    return "ok\n";
}

// An empty buffer takes 4097 bytes; with 100 bytes and no newline it takes 3997.
int ControlLines::room() const
{
    // One line and the newline after it; a buffer with a whole line in it
    // is worked off before more is read.
    return buffer.contains('\n') ? 0 : MaxLine + 1 - buffer.size();
}

ControlLines::ControlLines()
{
    // Kept for the whole run: a long line passes through without a byte of
    // it being held.
    buffer.reserve(MaxLine + 1);
}

// While skipping, bytes up to and including the next newline are dropped and only what follows
// starts a new line; a chunk without a newline is dropped whole.
void ControlLines::append(const char *data, int size)
{
    if (skipping) {
        const char *end = static_cast<const char *>(std::memchr(data, '\n', std::size_t(size)));
        if (!end)
            return;
        skipping = false;
        size -= int(end + 1 - data);
        data = end + 1;
    }
    buffer.append(data, size);
}

void ControlLines::finish()
{
    ended = true;
}

// A newline past MaxLine, or more than MaxLine bytes without one, makes a too-long line; 4096
// bytes before the newline still pass. After the end of input, bytes without a newline make the
// last line.
std::optional<ControlLines::Line> ControlLines::take()
{
    const int end = buffer.indexOf('\n');
    if (end > MaxLine || (end < 0 && buffer.size() > MaxLine)) {
        // Told once, without the line: it may be any size. What is left of
        // it is dropped as it comes.
        buffer.remove(0, end < 0 ? buffer.size() : end + 1);
        // Skipping is only needed when the newline of that line has not arrived and more input may
        // still come; if it was already in the buffer, the removal took it.
        skipping = end < 0 && !ended;
        return Line{QByteArray(), true};
    }
    if (end >= 0) {
        Line line{buffer.left(end).trimmed(), false};
        buffer.remove(0, end + 1);
        return line;
    }
    if (ended && !buffer.isEmpty()) {
        Line line{buffer.trimmed(), false};
        buffer.remove(0, buffer.size());
        return line;
    }
    return std::nullopt;
}
