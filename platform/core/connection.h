#pragma once

#include <cstddef>
#include <cstdint>

class Waker;

// An established link to a card: a socket, a serial device or the socket pair
// of an emulated card. Owns the file descriptor.
class Connection
{
public:
    enum class Kind { Socket,
                      Tty };

    Connection(int fd, Kind kind);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Writes all bytes, waiting at most timeoutMs for room.
    bool send(const std::uint8_t *data, std::size_t size, int timeoutMs);

    // Waits up to timeoutMs for bytes. Returns the count read, 0 when nothing
    // came (time-out or woken), -1 when the link is gone.
    long receive(std::uint8_t *buffer, std::size_t capacity, int timeoutMs, const Waker &waker);

private:
    int fd;
    Kind kind;
};
