#include "tests/gateway/fakecarddevice.h"

#include "platform/core/boardstatus.h"

class FakeCardDevice : public CardDevice
{
public:
    explicit FakeCardDevice(std::shared_ptr<FakeCard> card)
        : card(std::move(card)) {}
    ~FakeCardDevice() override
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        card->handler = nullptr;
    }

    int open(ReportHandler handler) override { return card->open(std::move(handler)); }
    bool isConnected() const override
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->checks;
        return card->connected && card->handler;
    }
    int groups() const override
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        return card->groupCount;
    }
    int cardType() const override { return 7; }
    int firmware() const override { return 12; }
    std::uint32_t outputWord(unsigned group) const override { return card->outputs(group); }
    int pulserBusy(unsigned port) const override
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        return port < 8 ? int(card->busy[port]) : -1;
    }
    int writeBit(unsigned line, bool on) override
    {
        return card->command(QStringLiteral("writeBit %1 %2").arg(line).arg(on ? 1 : 0), [this, line, on] {
            const unsigned g = line / 32;
            const std::uint32_t bit = 1u << (line % 32);
            std::uint32_t words[2];
            {
                std::lock_guard<std::mutex> lock(card->mutex);
                const std::uint32_t before = card->outputWords[g];
                card->outputWords[g] = on ? before | bit : before & ~bit;
                if (!card->autoReport)
                    return int(StatusOk);
                words[0] = card->inputWords[g];
                words[1] = card->outputWords[g];
            }
            card->report(g, words[0], words[1]);
            return int(StatusOk);
        });
    }
    int delayOff(unsigned char unitCode, unsigned char count) override
    {
        return card->command(QStringLiteral("delayOff %1 %2").arg(unitCode).arg(count), [] { return int(StatusOk); });
    }
    int pulse(unsigned port, bool positive, std::uint16_t count, std::uint16_t onMs, std::uint16_t offMs,
              std::uint16_t firstMs) override
    {
        const QString call = QStringLiteral("pulse %1 %2 %3 %4 %5 %6")
                                 .arg(port)
                                 .arg(positive ? 1 : 0)
                                 .arg(count)
                                 .arg(onMs)
                                 .arg(offMs)
                                 .arg(firstMs);
        return card->command(call, [this, port] {
            card->setPulserBusy(port, true);
            return int(StatusOk);
        });
    }
    int pulseStop(unsigned port) override
    {
        return card->command(QStringLiteral("pulseStop %1").arg(port), [this, port] {
            card->setPulserBusy(port, false);
            return int(StatusOk);
        });
    }

private:
    std::shared_ptr<FakeCard> card;
};

void FakeCard::setOpenStatus(int status)
{
    std::lock_guard<std::mutex> lock(mutex);
    openStatus = status;
}

void FakeCard::setCreatable(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    creatable = on;
}

void FakeCard::setConnected(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    connected = on;
}

void FakeCard::setGroups(int groups)
{
    std::lock_guard<std::mutex> lock(mutex);
    groupCount = groups;
}

void FakeCard::setCommandStatus(int status)
{
    std::lock_guard<std::mutex> lock(mutex);
    commandStatus = status;
}

void FakeCard::setAutoReport(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    autoReport = on;
}

void FakeCard::setPulserBusy(unsigned port, bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    busy[port] = on;
}

void FakeCard::hold()
{
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
}

void FakeCard::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    released.notify_all();
}

bool FakeCard::report(unsigned group, std::uint32_t inputs, std::uint32_t outputs, int frameNo)
{
    CardDevice::ReportHandler h;
    std::uint8_t f;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!handler)
            return false;
        inputWords[group] = inputs;
        outputWords[group] = outputs;
        // Counted reports run 1 to 255, then 1 again.
        frame = frameNo >= 0 ? frameNo : frame % 255 + 1;
        f = std::uint8_t(frame);
        h = handler;
    }
    h(group, inputs, outputs, f);
    return true;
}

bool FakeCard::setInputs(unsigned group, std::uint32_t inputs)
{
    return report(group, inputs, this->outputs(group));
}

QStringList FakeCard::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return callLog;
}

void FakeCard::forgetCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    callLog.clear();
}

int FakeCard::openAttempts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return attempts;
}

int FakeCard::connectionChecks() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return checks;
}

int FakeCard::mostAtOnce() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return mostActive;
}

int FakeCard::createAttempts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return creations;
}

std::uint32_t FakeCard::outputs(unsigned group) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return outputWords[group];
}

DeviceFactory FakeCard::factory(const std::vector<std::shared_ptr<FakeCard>> &cards)
{
    return [cards](const CardLocation &, int index) -> std::unique_ptr<CardDevice> {
        const std::shared_ptr<FakeCard> &card = cards[std::size_t(index)];
        {
            std::lock_guard<std::mutex> lock(card->mutex);
            ++card->creations;
            if (!card->creatable)
                return nullptr;
        }
        return std::make_unique<FakeCardDevice>(card);
    };
}

int FakeCard::open(CardDevice::ReportHandler h)
{
    std::uint32_t words[2];
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++attempts;
        if (openStatus != StatusOk)
            return openStatus;
        handler = std::move(h);
        words[0] = inputWords[0];
        words[1] = outputWords[0];
    }
    // A card answers the open with its state, frame 0.
    report(0, words[0], words[1], 0);
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [this] { return !held; });
    return StatusOk;
}

int FakeCard::command(const QString &call, const std::function<int()> &effect)
{
    int status;
    {
        std::unique_lock<std::mutex> lock(mutex);
        callLog << call;
        mostActive = std::max(mostActive, ++active);
        released.wait(lock, [this] { return !held; });
        status = commandStatus;
    }
    if (status == StatusOk)
        status = effect();
    std::lock_guard<std::mutex> lock(mutex);
    --active;
    return status;
}
