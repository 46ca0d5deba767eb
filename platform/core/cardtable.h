#pragma once

#include <array>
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

    explicit CardTable(TransportFactory factory);
    ~CardTable();
    CardTable(const CardTable &) = delete;
    CardTable &operator=(const CardTable &) = delete;

    int open(const char *address, unsigned short comno);
    int close(unsigned short comno);
    // The open card, or null with status set to the reason.
    std::shared_ptr<CardLink> card(unsigned short comno, int &status) const;

private:
    mutable std::mutex mutex;
    std::array<std::shared_ptr<CardLink>, MaxCards> cards;
    std::array<bool, MaxCards> opening{};
    TransportFactory factory;
};
