#pragma once

#include "gateway/hub/carddevice.h"

#include <QStringList>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

// A card the test scripts, in place of a CardLink: what opening and each
// command return, the reports it sends, a link that drops, and commands held
// until the test lets them go (a slow card). The hub owns the device; the
// test keeps the card.
class FakeCard
{
public:
    static constexpr int MaxGroups = 8;

    // What the next open attempts return; the device is made only when
    // creatable (a serial port held by another program is not).
    void setOpenStatus(int status);
    void setCreatable(bool creatable);
    void setConnected(bool connected);
    void setGroups(int groups);
    // Every command from now on returns status (0: done).
    void setCommandStatus(int status);
    // With auto-report (the default) a write that changes an output is
    // followed by the card's report of it, as a real card does.
    void setAutoReport(bool on);
    void setPulserBusy(unsigned port, bool busy);
    // Commands wait, after the call is recorded, until release(); so does
    // an open, after the card's first report.
    void hold();
    void release();

    // Sends a report of group with the card's next frame number (or frame,
    // if not -1); false before the card was opened.
    bool report(unsigned group, std::uint32_t inputs, std::uint32_t outputs, int frame = -1);
    bool setInputs(unsigned group, std::uint32_t inputs);

    QStringList calls() const; // "writeBit 5 1", "pulse 2 ...", in order
    void forgetCalls();
    int openAttempts() const;
    int connectionChecks() const; // isConnected() calls
    int mostAtOnce() const;       // commands carried out at the same time, at most
    int createAttempts() const;   // also those refused while not creatable
    std::uint32_t outputs(unsigned group) const;

    // A factory making devices of these cards, by index.
    static DeviceFactory factory(const std::vector<std::shared_ptr<FakeCard>> &cards);

private:
    friend class FakeCardDevice;
    int open(CardDevice::ReportHandler handler);
    int command(const QString &call, const std::function<int()> &effect);

    mutable std::mutex mutex;
    std::condition_variable released;
    CardDevice::ReportHandler handler;
    int openStatus = 0;
    bool creatable = true;
    bool connected = true;
    int groupCount = 1;
    int commandStatus = 0;
    bool autoReport = true;
    bool held = false;
    std::array<bool, 8> busy{};
    std::array<std::uint32_t, MaxGroups> inputWords{};
    std::array<std::uint32_t, MaxGroups> outputWords{};
    int frame = 0;
    int attempts = 0;
    int creations = 0;
    mutable int checks = 0;
    int active = 0;
    int mostActive = 0;
    QStringList callLog;
};
