/*
 * Provides one factory per command kind, each setting kind plus only the fields that kind reads;
 * the rest keep their defaults. describe() renders a command for the log. CommandResult::of pairs
 * a library status with its text, caching the text of the low codes.
 */
#include "gateway/hub/hubcommand.h"

#include "gateway/hub/linename.h"
#include "platform/api/boarderrortext.h"

#include <array>

HubCommand HubCommand::write(int line, bool on)
{
    HubCommand c;
    c.kind = Kind::Write;
    c.line = line;
    c.on = on;
    return c;
}

HubCommand HubCommand::writeLines(int firstLine, std::vector<bool> levels)
{
    HubCommand c;
    c.kind = Kind::WriteLines;
    c.line = firstLine;
    c.levels = std::move(levels);
    return c;
}

HubCommand HubCommand::pulse(int port, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
                             std::uint16_t firstMs, bool positive)
{
    HubCommand c;
    c.kind = Kind::Pulse;
    c.port = port;
    c.count = count;
    c.onMs = onMs;
    c.offMs = offMs;
    c.firstMs = firstMs;
    c.positive = positive;
    return c;
}

HubCommand HubCommand::pulseStop(int port)
{
    HubCommand c;
    c.kind = Kind::PulseStop;
    c.port = port;
    return c;
}

HubCommand HubCommand::delayOff(int unitCode, int count)
{
    HubCommand c;
    c.kind = Kind::DelayOff;
    c.delayUnit = unitCode;
    c.delayCount = count;
    return c;
}

QString HubCommand::describe() const
{
    switch (kind) {
    case Kind::Write:
        return QStringLiteral("write %1 %2").arg(LineName::output(line), on ? QStringLiteral("on") : QStringLiteral("off"));
    case Kind::WriteLines: {
        QString bits;
        for (const bool level : levels)
            bits += level ? QLatin1Char('1') : QLatin1Char('0');
        // For example, levels on, off, on from a first line give the bits "101" after that line's
        // name.
        return QStringLiteral("write %1.. %2").arg(LineName::output(line), bits);
    }
    case Kind::Pulse:
        return QStringLiteral("pulse %1 count %2 on %3ms off %4ms first %5ms %6")
            .arg(port)
            .arg(count)
            .arg(onMs)
            .arg(offMs)
            .arg(firstMs)
            .arg(positive ? QStringLiteral("positive") : QStringLiteral("negative"));
    case Kind::PulseStop:
        return QStringLiteral("pulse-stop %1").arg(port);
    case Kind::DelayOff:
        // delayUnit is printed as its raw code, not as a unit name.
        return QStringLiteral("delay-off unit %1 count %2").arg(delayUnit).arg(delayCount);
    }
    return QString();
}

CommandResult CommandResult::of(int status)
{
    // Every answer carries its text: the library's codes are made into
    // text once (QString copies share their data).
    static const std::array<QString, 32> texts = [] {
        std::array<QString, 32> t;
        for (std::size_t code = 0; code < t.size(); ++code)
            t[code] = boardErrorText(int(code));
        return t;
    }();
    // Negative codes and codes from 32 up are not cached and are turned into text on each call.
    return {status, status >= 0 && std::size_t(status) < texts.size() ? texts[std::size_t(status)] : boardErrorText(status)};
}
