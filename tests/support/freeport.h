#pragma once

#include <QtGlobal>

// A UDP port that nobody holds right now, on any address: the responders the
// tests start bind the any-address. 0 when none could be had.
quint16 freeUdpPort();
