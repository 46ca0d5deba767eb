#pragma once

#include <QtGlobal>

#include <vector>

// A change of the link to the card during a recording, as the change log
// lists it.
struct LinkEvent
{
    enum class Kind { Lost,
                      Back,
                      CardClosed };

    Kind kind = Kind::Lost;
    qint64 timeUs = 0;
    // The sequence number of the first report after it: the buffer's count
    // of reports appended by then.
    quint64 sequence = 0;
};

// In the order they came, and so by time and by sequence.
using LinkEvents = std::vector<LinkEvent>;
