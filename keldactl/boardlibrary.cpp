/*
 * Loads a board access library at run time and fills the public function pointers from its
 * exported iolb_ symbols. load tries the name with major version 1 first and falls back to the
 * unversioned file. The QLibrary object goes out of scope without unload(), so the library stays
 * mapped. Every symbol is resolved even after one fails, but error names only the first one
 * missing.
 */
#include "keldactl/boardlibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

BoardLibrary::BoardLibrary(const QString &name)
    : name(name)
{
}

QString BoardLibrary::defaultDir()
{
    const QString dir = qEnvironmentVariable("KELDA_LIBRARY_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

bool BoardLibrary::load(const QString &dir, QString *error)
{
    // Never unloaded: the library's threads may outlive the last call by a
    // moment, and the process ends soon after anyway.
    QLibrary library(QDir(dir).filePath(name), 1);
    if (!library.load()) {
        // A build tree without the versioned name still has the plain one.
        library.setFileName(QDir(dir).filePath(name));
        if (!library.load()) {
            *error = QStringLiteral("cannot load the %1 library from %2: %3").arg(name, dir, library.errorString());
            return false;
        }
    }
    bool complete = true;
    auto resolve = [&](auto &function, const char *symbol) {
        // Casts the resolved address to the exact pointer type of the member being filled, taken
        // from decltype with the reference removed.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(symbol));
        // complete gates the message so that only the first missing function is reported; later
        // ones are still tried and may stay null.
        if (!function && complete) {
            *error = QStringLiteral("%1 has no function %2").arg(library.fileName(), QLatin1String(symbol));
            complete = false;
        }
    };
    resolve(board_open, "iolb_board_open");
    resolve(board_close, "iolb_board_close");
    resolve(board_isconnected, "iolb_board_isconnected");
    resolve(board_getboardinfo, "iolb_board_getboardinfo");
    resolve(board_getcurframeno, "iolb_board_getcurframeno");
    resolve(board_setcallback, "iolb_board_setcallback");
    resolve(read_inport, "iolb_read_inport");
    resolve(read_outport, "iolb_read_outport");
    resolve(read_outbit, "iolb_read_outbit");
    resolve(write_outbit, "iolb_write_outbit");
    resolve(write_delayOff, "iolb_write_delayOff");
    resolve(board_pulser_isbusy, "iolb_board_pulser_isbusy");
    resolve(board_pulser_pulse, "iolb_board_pulser_pulse");
    resolve(board_pulser_terminate, "iolb_board_pulser_terminate");
    // On false, some pointers may be null, and the library must not be called through this object.
    return complete;
}
