#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CardLink;
class Transport;

// The open cards of one library, by card number. Opening and closing take the
// table lock only briefly, so a slow open never holds up the other cards.
class CardTable
{
public:
    static constexpr unsigned MaxCards = 16;

    // Returns null when the address names no card this library can reach.
    using TransportFactory =
        std::function<std::unique_ptr<Transport>(const std::string &address, unsigned short comno)>;
    // The address as the transport reads it (a port name and its device path
    // are one key); "" when it names no card, equal to no other key.
    using AddressKey = std::function<std::string(const std::string &address)>;

    CardTable(TransportFactory factory, AddressKey key);
    ~CardTable();
    CardTable(const CardTable &) = delete;
    CardTable &operator=(const CardTable &) = delete;

    // A number already open (or being opened) at the same address is left as
    // it is and reported open; at another address it is in use.
    int open(const char *address, unsigned short comno);
    int close(unsigned short comno);
    // The open card, or null with status set to the reason.
    std::shared_ptr<CardLink> card(unsigned short comno, int &status) const;

private:
    mutable std::mutex mutex;
    std::condition_variable openingDone;
    std::array<std::shared_ptr<CardLink>, MaxCards> cards;
    std::array<bool, MaxCards> opening{};
    std::array<std::string, MaxCards> addresses; // keys of open or opening cards
    TransportFactory factory;
    AddressKey addressKey;
};
