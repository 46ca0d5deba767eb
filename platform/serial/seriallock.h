#pragma once

#include <memory>
#include <string>

// The UUCP-style lock file of a serial port, written the way Qt's QLockFile
// writes it (pid, program name, host name, machine id, boot id, one a line;
// flock held), so that QSerialPortInfo::isBusy reports the port busy and
// QSerialPort refuses to open it while we hold it.
class SerialLock
{
public:
    // Null when another live process holds the port or no lock folder is usable.
    static std::unique_ptr<SerialLock> acquire(const std::string &portName);
    // Where the lock of portName lives ("" when no folder is usable).
    static std::string lockFilePath(const std::string &portName);

    ~SerialLock();
    SerialLock(const SerialLock &) = delete;
    SerialLock &operator=(const SerialLock &) = delete;

    const std::string &path() const { return filePath; }

private:
    SerialLock(int fd, std::string path);

    int fd;
    std::string filePath;
};
