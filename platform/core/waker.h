#pragma once

// An eventfd that interrupts a thread waiting in poll(): the receive thread of
// a card waits on its connection and on this at the same time.
class Waker
{
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    int fd() const { return eventFd; }
    void wake();
    bool isWoken() const;
    void clear();

private:
    int eventFd = -1;
};
