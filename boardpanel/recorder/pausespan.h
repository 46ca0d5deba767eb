#pragma once

#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <vector>

// A span of a recording when the card's levels are not known: it was
// stopped, or the link to the card was lost. It ends where the levels are
// known again: at the resume (or the link's return) if the card's levels then
// were those recorded, else at the card's first report after it.
struct PauseSpan
{
    static constexpr qint64 Open = std::numeric_limits<qint64>::max();
    enum class Cause { Stopped,
                       LinkLost };

    qint64 fromUs = 0;
    qint64 toUs = Open;
    Cause cause = Cause::Stopped;
};

// In time order, none overlapping.
using PauseSpans = std::vector<PauseSpan>;

// Whether a pause began in (afterUs, uptoUs]: the report at uptoUs is the
// first after it, when the one before came at afterUs.
inline bool pauseBetween(const PauseSpans &pauses, qint64 afterUs, qint64 uptoUs)
{
    return std::any_of(pauses.begin(), pauses.end(),
                       [&](const PauseSpan &p) { return p.fromUs >= afterUs && p.fromUs < uptoUs; });
}

// The same, for pauses of one cause only.
inline bool pauseBetween(const PauseSpans &pauses, qint64 afterUs, qint64 uptoUs, PauseSpan::Cause cause)
{
    return std::any_of(pauses.begin(), pauses.end(), [&](const PauseSpan &p) {
        return p.cause == cause && p.fromUs >= afterUs && p.fromUs < uptoUs;
    });
}

// Whether [fromUs, toUs) lies wholly within one pause.
inline bool withinPause(const PauseSpans &pauses, double fromUs, double toUs)
{
    return std::any_of(pauses.begin(), pauses.end(),
                       [&](const PauseSpan &p) { return fromUs >= double(p.fromUs) && toUs <= double(p.toUs); });
}
