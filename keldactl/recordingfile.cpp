#include "keldactl/recordingfile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path a target is written to: a link's own file.
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

RecordingFile::~RecordingFile()
{
    file.close();
    if (!committed && !writtenPath.isEmpty())
        ::unlink(QFile::encodeName(writtenPath).constData());
}

bool RecordingFile::sameFile(const QString &a, const QString &b)
{
    return resolved(a) == resolved(b);
}

bool RecordingFile::open(const QString &target, QString *why)
{
    targetPath = target;
    const QFileInfo info(target);
    if (info.exists() && !info.isFile()) {
        // A device or a pipe: nothing there to keep.
        file.setFileName(target);
        if (!file.open(QIODevice::WriteOnly)) {
            *why = file.errorString();
            return false;
        }
        return true;
    }
    const QString real = resolved(target);
    QByteArray name = QFile::encodeName(real) + ".XXXXXX.part";
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    writtenPath = QFile::decodeName(name);
    // As the file would have been made directly: the target's mode if it
    // exists, else what the umask leaves (mkstemps makes it private).
    struct stat old;
    mode_t mode = 0;
    if (::stat(QFile::encodeName(real).constData(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *why = file.errorString();
        return false;
    }
    return true;
}

bool RecordingFile::flush()
{
    if (!file.flush() || file.error() != QFileDevice::NoError)
        broken = true;
    return !broken;
}

QString RecordingFile::errorString() const
{
    return error.isEmpty() ? file.errorString() : error;
}

bool RecordingFile::commit()
{
    if (!flush())
        return false;
    // On disk before it takes the old file's place.
    if (!writtenPath.isEmpty() && ::fsync(file.handle()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    file.close();
    if (writtenPath.isEmpty())
        return true;
    if (::rename(QFile::encodeName(writtenPath).constData(), QFile::encodeName(resolved(targetPath)).constData()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    committed = true;
    return true;
}
