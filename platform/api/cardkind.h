#pragma once

// What a card type code from iolb_board_getboardinfo means: the name the
// board panel shows and the number of input and output lines.
struct CardKind
{
    // The library reads and writes a group of lines as one 32-bit word: line
    // L is bit L % 32 of group L / 32.
    static constexpr int LinesPerGroup = 32;

    int code;
    const char *name;
    int inputs;
    int outputs;
};

// Null for a code no card is known to report.
const CardKind *findCardKind(int code);
