#pragma once

#include "gateway/hub/carddevice.h"

#include <memory>

class CardLink;

// A card through the host core of the board access libraries: a CardLink
// on the card's transport. The libraries' iolb_ interface numbers cards 0 to
// 15; a CardLink needs no number, so one process opens as many as it likes.
class LinkDevice : public CardDevice
{
public:
    // The factory the gateway runs with.
    static std::unique_ptr<CardDevice> create(const CardLocation &location, int index);

    ~LinkDevice() override;

    int open(ReportHandler handler) override;
    bool isConnected() const override;
    int groups() const override;
    int cardType() const override;
    int firmware() const override;
    std::uint32_t outputWord(unsigned group) const override;
    int pulserBusy(unsigned port) const override;
    int writeBit(unsigned line, bool on) override;
    int delayOff(unsigned char unitCode, unsigned char count) override;
    int pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
              std::uint16_t firstMs) override;
    int pulseStop(unsigned port) override;

private:
    explicit LinkDevice(std::shared_ptr<CardLink> link);
    static void report(void *user, unsigned int comno, unsigned int group, unsigned int inputs, unsigned int outputs,
                       unsigned int inputsLast, unsigned int outputsLast, unsigned int frame);

    std::shared_ptr<CardLink> link;
    ReportHandler handler;
};
