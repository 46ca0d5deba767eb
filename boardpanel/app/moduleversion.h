#pragma once

#include <QString>

// The version of the board access library the process has loaded, read from
// the library file itself.
namespace ModuleVersion {

// Full path of the first module loaded in this process (at most 1024 looked
// at) whose file name contains fileName, ignoring letter case; empty when none.
QString loadedModulePath(const QString &fileName);

// The four-part file version "a.b.c.d" that the file carries after the marker
// KELDA_FILE_VERSION_MARKER; empty when the file has none or it is malformed.
QString moduleVersionText(const QString &path);

} // namespace ModuleVersion
