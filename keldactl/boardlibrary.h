#pragma once

#include "platform/api/keldaboard.h"

#include <QString>

// One of the three board access libraries, loaded at run time so that one
// keldactl serves every transport. The pointers are those of keldaboard.h.
class BoardLibrary
{
public:
    // The library's base name: KELDA_Net, KELDA or KELDA_PCIE.
    explicit BoardLibrary(const QString &name);

    // Loads it from dir and resolves all 14 functions. On failure, error
    // says which file or function was missing.
    bool load(const QString &dir, QString *error);

    // The folder the libraries are looked for in: KELDA_LIBRARY_DIR if set,
    // else the folder of keldactl itself.
    static QString defaultDir();

    decltype(&iolb_board_open) board_open = nullptr;
    decltype(&iolb_board_close) board_close = nullptr;
    decltype(&iolb_board_isconnected) board_isconnected = nullptr;
    decltype(&iolb_board_getboardinfo) board_getboardinfo = nullptr;
    decltype(&iolb_board_getcurframeno) board_getcurframeno = nullptr;
    decltype(&iolb_board_setcallback) board_setcallback = nullptr;
    decltype(&iolb_read_inport) read_inport = nullptr;
    decltype(&iolb_read_outport) read_outport = nullptr;
    decltype(&iolb_read_outbit) read_outbit = nullptr;
    decltype(&iolb_write_outbit) write_outbit = nullptr;
    decltype(&iolb_write_delayOff) write_delayOff = nullptr;
    decltype(&iolb_board_pulser_isbusy) board_pulser_isbusy = nullptr;
    decltype(&iolb_board_pulser_pulse) board_pulser_pulse = nullptr;
    decltype(&iolb_board_pulser_terminate) board_pulser_terminate = nullptr;

private:
    QString name;
};
