#pragma once

#include "keldactl/boardlibrary.h"
#include "keldactl/ctloptions.h"

#include <QString>

struct CardKind;

// One opened card: loads its transport's library, opens the card as the
// board panel does, and closes it when it goes.
class Card
{
public:
    explicit Card(const CtlOptions &options);
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // Loads the library and opens the card. On failure the line for
    // standard error is in error (the library's code with its text when the
    // card did not open, and for a network card what a connection found).
    bool open(QString *error);
    void close();

    const BoardLibrary &lib() const { return library; }
    unsigned short comno() const { return number; }

    // Type code and firmware; false (with the status in status) if the
    // library could not tell.
    bool info(int *type, int *firmware, int *status) const;
    // The card's kind as the panel names it; null when the code is unknown.
    const CardKind *kind() const;
    // Groups of 32 lines the card has (1 when its type is unknown).
    int groupCount() const;
    // Output lines the card has (32 when its type is unknown, as the panel
    // assumes).
    int outputCount() const;
    // 0 while the card answers, else the library's code for a card that
    // does not (the words the library returns are then old ones).
    int linkStatus() const;

private:
    CtlOptions options;
    BoardLibrary library;
    unsigned short number;
    bool opened = false;
};
