#pragma once

#include <QFile>
#include <QString>

// A file a recording goes to. It is written beside its target under a
// temporary name (TARGET.XXXXXX.part) and renamed onto it once complete, so
// that an existing file stays as it was until then, and stays so when the
// recording fails or never starts. Devices and pipes (/dev/stdout) are
// written as they are.
class RecordingFile
{
public:
    RecordingFile() = default;
    // Removes the temporary file unless it was committed.
    ~RecordingFile();
    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;

    bool open(const QString &target, QString *error);
    QIODevice *device() { return &file; }
    const QString &target() const { return targetPath; }
    // Hands what was written to the system. False if the device failed.
    bool flush();
    void setFailed() { broken = true; }
    bool failed() const { return broken; }
    QString errorString() const;
    // Writes everything out and puts the file in its target's place.
    bool commit();

    // Whether two paths name one file (before either exists, too).
    static bool sameFile(const QString &a, const QString &b);

private:
    QString targetPath;
    QString writtenPath; // the temporary file; empty when writing the target itself
    QFile file;
    QString error;
    bool broken = false;
    bool committed = false;
};
