#pragma once

#include <QObject>

class MCU;

// Lives in the engine thread; executeMcu is the engine loop.
class Worker : public QObject
{
    Q_OBJECT

public:
    explicit Worker(MCU *mcu);

public slots:
    // Start-up, then passes until the MCU asks to stop.
    void executeMcu();

private:
    MCU *const mcu;
};
