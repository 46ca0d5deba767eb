/*
 * Finds a loaded library by walking the process's modules with dl_iterate_phdr, and reads a
 * four-part version text out of a file's bytes. The two functions are independent:
 * loadedModulePath gives a path, and moduleVersionText scans any file for
 * KELDA_FILE_VERSION_MARKER and checks the text that follows it.
 */
#include "boardpanel/app/moduleversion.h"

#include "platform/api/keldaboard.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <link.h>

namespace {

constexpr int MaxModules = 1024;
constexpr int MaxPathLength = 4096;
// "65535.65535.65535.65535" is the longest version text.
constexpr int MaxVersionLength = 23;

struct ModuleSearch
{
    QString fileName;
    QString path;
    int seen = 0;
};

int visitModule(struct dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<ModuleSearch *>(data);
    // The count goes up before any check, so modules without a name also count toward the 1024; a
    // nonzero return ends dl_iterate_phdr.
    if (++search->seen > MaxModules)
        return 1;
    if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
    // qstrnlen reads at most 4096 bytes of the name even when no terminator comes within that.
    const QString path = QString::fromLocal8Bit(info->dlpi_name, int(qstrnlen(info->dlpi_name, MaxPathLength)));
    // Only the file name counts: a folder called like a library must not match.
    if (QFileInfo(path).fileName().contains(search->fileName, Qt::CaseInsensitive)) {
        search->path = path;
        return 1;
    }
    return 0;
}

} // namespace

namespace ModuleVersion {

QString loadedModulePath(const QString &fileName)
{
    if (fileName.isEmpty())
        return QString();
    ModuleSearch search;
    search.fileName = fileName;
    dl_iterate_phdr(visitModule, &search);
    return search.path;
}

QString moduleVersionText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray content = file.readAll();
    const QByteArray marker(KELDA_FILE_VERSION_MARKER);
    const int at = content.indexOf(marker);
    if (at < 0)
        return QString();
    const int start = at + marker.size();
    int end = start;
    while (end < content.size() && end - start <= MaxVersionLength && content.at(end) != '\0')
        ++end;
    // A text that runs into the end of the file, or has no terminator within reach, gives empty; a
    // longer text still fails the part checks below.
    if (end >= content.size() || content.at(end) != '\0')
        return QString();
    const QList<QByteArray> parts = content.mid(start, end - start).split('.');
    if (parts.size() != 4)
        return QString();
    QStringList numbers;
    for (const QByteArray &part : parts) {
        // Each part must have one to five digits, so toUInt cannot overflow; leading zeros pass,
        // e.g. "00012" comes out as 12.
        if (part.isEmpty() || part.size() > 5)
            return QString();
        for (char c : part) {
            if (c < '0' || c > '9')
                return QString();
        }
        const uint value = part.toUInt();
        // The parts are 16-bit words of the file version.
        if (value > 0xFFFF)
            return QString();
        numbers << QString::number(value);
    }
    return QStringLiteral("%1.%2.%3.%4").arg(numbers.at(0), numbers.at(1), numbers.at(2), numbers.at(3));
}

} // namespace ModuleVersion
