#pragma once

#include "shared/eventlog/eventlog.h"
#include "keldasim/simcard.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the control commands act on: the server's cards and its clock.
class ControlHost
{
public:
    virtual ~ControlHost() = default;
    virtual std::vector<std::unique_ptr<SimCard>> &controlledCards() = 0;
    virtual std::int64_t nowNs() = 0;
    // Runs the card up to now, so that its status tells its present state.
    virtual void catchUp(SimCard &card, std::int64_t nowNs) = 0;
    // The card's inputs or waves changed: it is run at once.
    virtual void wake(SimCard &card, std::int64_t nowNs) = 0;
    virtual void log(const LogEvent &event) = 0;
    virtual void quit() = 0;
};

// The command language of standard input: one command a line, answered with
// lines of text of which the last is "ok" or "error: <reason>".
class SimControl
{
public:
    explicit SimControl(ControlHost &host);

    QByteArray answer(const QByteArray &line);

    // "input CARD LINE 0|1; inputs CARD WORD; ..." and what toggle does, for
    // the program's help.
    static QString summary();

private:
    struct Args;
    using Handler = QByteArray (SimControl::*)(Args &);
    struct Command
    {
        const char *verb;
        const char *usage;   // after the verb
        const char *explain; // said with a usage error; may be empty
        bool namesCard;      // the first argument is a card number
        int minArgs;
        int maxArgs;
        Handler handler;
    };
    static const Command Commands[];

    QByteArray quit(Args &args);
    QByteArray status(Args &args);
    QByteArray input(Args &args);
    QByteArray inputs(Args &args);
    QByteArray toggle(Args &args);
    QByteArray setInputs(Args &args, std::uint32_t word, LogEvent event);

    ControlHost &host;
};

// Standard input cut into command lines of at most MaxLine bytes. A longer
// line is not kept: it is taken as one line that is too long, and the rest
// of it is dropped as it comes.
class ControlLines
{
public:
    static constexpr int MaxLine = 4096;

    struct Line
    {
        QByteArray text; // trimmed; empty for a blank line
        bool tooLong = false;
    };

    ControlLines();

    // Bytes that may be appended now; nothing while a whole line waits.
    int room() const;
    void append(const char *data, int size);
    // The end of the input: what is left is the last line.
    void finish();
    // The next line, or nullopt until one is whole.
    std::optional<Line> take();

private:
    QByteArray buffer;
    bool skipping = false; // within a line found too long
    bool ended = false;
};
