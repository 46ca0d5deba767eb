#pragma once

// Status results of the iolb_ functions (0 is success).
enum BoardStatus : int {
    StatusOk = 0,
    StatusBadComno = 1,   // comno above 15
    StatusOpenFailed = 2, // the card cannot be opened
    StatusNotOpen = 4,
    StatusBadSecondEvery = 5, // unit code of the delayed switch-off
    StatusComnoInUse = 6,
    StatusNoPulser = 14,      // no pulse generator running there
    StatusTimeout = 15,       // no answer in time
    StatusBadBitno = 16,      // line the card does not have
    StatusBadPulserPort = 17, // pulse generator port 8 or above
    StatusLinkDown = 21,
    StatusWriteFailed = 22,
    StatusNotSupported = 25,
};
