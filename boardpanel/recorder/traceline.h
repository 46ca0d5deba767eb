#pragma once

#include "shared/recording/cardreport.h"

#include <QString>

// One line of a card as the recorder shows it: an input or an output, by its
// absolute number (group * 32 + line).
struct TraceLine
{
    bool output = false;
    int line = 0;

    int group() const { return line / LinesPerGroup; }
    quint32 mask() const { return 1u << (line % LinesPerGroup); }
    // in0, out5, ...: the names the VCD export gives the wires.
    QString name() const { return (output ? QStringLiteral("out") : QStringLiteral("in")) + QString::number(line); }
    // A small dense number: inputs even, outputs odd.
    int key() const { return line * 2 + (output ? 1 : 0); }
    static TraceLine fromKey(int key) { return {(key & 1) != 0, key / 2}; }

    bool levelIn(const GroupLevels &levels) const { return ((output ? levels.outputs : levels.inputs) & mask()) != 0; }

    bool operator==(const TraceLine &other) const { return output == other.output && line == other.line; }
    bool operator!=(const TraceLine &other) const { return !(*this == other); }
};
