#pragma once

#include <memory>

class Connection;
class Waker;

// How one open card is reached. A card keeps its transport while it is open
// and asks it for a new connection whenever the link has to be (re)made.
class Transport
{
public:
    virtual ~Transport() = default;

    // Null when the card cannot be reached now. May block for the transport's
    // connect time-out; a wake of waker cuts it short.
    virtual std::unique_ptr<Connection> connect(const Waker &waker) = 0;

    // A link that brings no reply at all for this long is taken as dropped
    // (the card sends a heartbeat every 2 s); 0 disables the check.
    virtual int silenceLimitMs() const { return 0; }
};
