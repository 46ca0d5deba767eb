/*
 * Keeps one slot per card number that holds the shared link of an open card, plus a flag and an
 * address key for an open in progress. open reserves the slot under the lock, then builds the
 * transport and link and runs the slow link open with the lock released. It then publishes the
 * link or frees the slot, and wakes any thread waiting on the same number. close takes the link
 * out under the lock and closes it outside the lock. card hands out a shared copy, so the object
 * stays alive for a caller even after the number is closed.
 */
#include "platform/core/cardtable.h"

#include "platform/core/boardstatus.h"
#include "platform/core/cardlink.h"
#include "platform/core/transport.h"

CardTable::CardTable(TransportFactory factory, AddressKey key)
    : factory(std::move(factory))
    , addressKey(std::move(key))
{
}

CardTable::~CardTable()
{
    // Closes every number, open or not; a number that is not open just returns StatusNotOpen.
    for (unsigned comno = 0; comno < MaxCards; ++comno)
        close(static_cast<unsigned short>(comno));
}

int CardTable::open(const char *address, unsigned short comno)
{
    if (comno >= MaxCards)
        return StatusBadComno;
    // A null address gives an empty key, which matches no slot, so it never joins an open in
    // progress; it still reserves the slot and then fails below.
    const std::string key = address ? addressKey(address) : std::string();
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!cards[comno] && !opening[comno])
                break;
            // An empty key equals no other key, so even two opens of the same unreachable text are
            // reported in use.
            if (key.empty() || key != addresses[comno])
                return StatusComnoInUse;
            if (cards[comno])
                return StatusOk;
            // The same card is being opened by another thread: one link is
            // enough, so wait for that open and look again.
            openingDone.wait(lock, [&] { return !opening[comno]; });
        }
        // Reserving the slot together with its key lets a second open of the same address wait
        // here instead of making a second link.
        opening[comno] = true;
        addresses[comno] = key;
    }
    // Status stays StatusOpenFailed when the address is null or the factory returns no transport.
    int status = StatusOpenFailed;
    std::shared_ptr<CardLink> link;
    if (address) {
        if (std::unique_ptr<Transport> transport = factory(address, comno)) {
            link = std::make_shared<CardLink>(comno, std::move(transport));
            status = link->open();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        opening[comno] = false;
        // On failure the key is cleared, so a later open at any address may take the number.
        if (status == StatusOk)
            cards[comno] = std::move(link);
        else
            addresses[comno].clear();
    }
    // Notified after the lock is released; each waiter checks the slot again and either finds the
    // card open or finds it free and opens it itself.
    openingDone.notify_all();
    return status;
}

int CardTable::close(unsigned short comno)
{
    if (comno >= MaxCards)
        return StatusBadComno;
    std::shared_ptr<CardLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping the link out under the lock makes a second close of the same number return
        // StatusNotOpen, and the slow link close below runs without the lock.
        link.swap(cards[comno]);
        if (link)
            addresses[comno].clear();
    }
    if (!link)
        return StatusNotOpen;
    link->close();
    return StatusOk;
}

std::shared_ptr<CardLink> CardTable::card(unsigned short comno, int &status) const
{
    if (comno >= MaxCards) {
        status = StatusBadComno;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    status = cards[comno] ? StatusOk : StatusNotOpen;
    return cards[comno];
}
