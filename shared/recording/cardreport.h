#pragma once

#include <QtGlobal>

// One report of a card's I/O state as the host received it: the host's
// monotonic time, the card's frame number, and one group's two words.
struct CardReport
{
    qint64 timeUs = 0;
    quint32 frame = 0;
    quint16 group = 0;
    quint32 inputs = 0;
    quint32 outputs = 0;
};

// The levels of one group's lines.
struct GroupLevels
{
    quint32 inputs = 0;
    quint32 outputs = 0;

    bool operator==(const GroupLevels &other) const
    {
        return inputs == other.inputs && outputs == other.outputs;
    }
    bool operator!=(const GroupLevels &other) const { return !(*this == other); }
};

constexpr int LinesPerGroup = 32;

// A report as the library's callback gives it, stamped with timeUs.
inline CardReport makeCardReport(qint64 timeUs, unsigned int frame, unsigned int group, unsigned int inputs,
                                 unsigned int outputs)
{
    CardReport report;
    report.timeUs = timeUs;
    report.frame = frame;
    report.group = static_cast<quint16>(group);
    report.inputs = inputs;
    report.outputs = outputs;
    return report;
}

// The host's monotonic clock in microseconds, the time base of every
// recording: it never jumps with the wall clock.
qint64 hostMonotonicUs();

// Reports the card did count but the host never received between two
// consecutive frame numbers. Counted reports run 1..255 and then 1 again (0
// only at start-up); a repeated number is an uncounted report, not a gap.
inline int framesMissed(quint32 previous, quint32 next)
{
    previous &= 0xFF;
    next &= 0xFF;
    if (next == previous || next == 0)
        return 0;
    const int expected = previous == 255 ? 1 : int(previous) + 1;
    return (int(next) - expected + 255) % 255;
}
