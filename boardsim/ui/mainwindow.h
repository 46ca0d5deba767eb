/*
 * Declares the window of the simulated card. Input levels are atomic because the engine thread
 * reads them through inputLevel while the GUI thread writes them. Output levels and the dirty
 * flags are plain values that the LED refresh timer consumes. GroupCount and LineCount come from
 * the card geometry and bound every index into the level arrays.
 */
#pragma once

#include "protocol/boardframe.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QSettings>
#include <QSystemTrayIcon>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class LEDLabel;
class MCUDevice;
class QAction;
class QMenu;
class QTimer;
class QTranslator;
class TcpServer;

namespace Ui {
class MainWindow;
}

// The virtual board's window: picks address and port, opens and closes the
// simulated card, shows its 32 outputs and lets the user drive its 32 inputs.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int GroupCount = CardGeometry::GroupCount;
    static constexpr int LineCount = CardGeometry::LinesPerGroup;

    explicit MainWindow(QWidget *parent = nullptr, quint16 responderPort = 23456,
                        const QString &translationDir = QString());
    ~MainWindow() override;

    // Every IPv4 address of the host except 127.0.0.1, then 127.0.0.1 itself.
    static QStringList localIPv4Addresses();

    LEDLabel *inputLed(int line) const { return inputLeds.at(line); }
    LEDLabel *outputLed(int line) const { return outputLeds.at(line); }
    LEDLabel *legendLed(bool on) const { return on ? legendOn : legendOff; }
    QSystemTrayIcon *systemTrayIcon() const { return trayIcon; }
    bool isOpened() const;

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void showWindow();
    void hideWindow();
    void on_pushButtonOpen_clicked();
    void on_pushButtonCycleInput_clicked();

private:
    void openBoard();
    void closeBoard();
    void cycleStep(int group);
    void refreshLeds();
    void updateInputLeds();
    void updateOutputLeds();
    void updateCycleButtonStyle();
    void setOpenedControls(bool opened);
    void updateTitle();
    void loadLanguage(int language);
    void restoreLanguage();
    void showAbout();
    void retranslateExtras();
    void clearStates();
    int currentGroup() const;

    // Engine side: the first runs in the engine thread.
    bool inputLevel(uchar group, uchar nBit) const;
    // Drops any group or line out of range and stores the level inverted, marking the LEDs dirty
    // only for the shown group.
    void setOutputLevel(uchar group, uchar nBit, bool bH);

    std::unique_ptr<Ui::MainWindow> ui;

    // Written by the GUI thread, read by the engine thread without a lock.
    std::array<std::array<std::atomic<std::uint8_t>, LineCount>, GroupCount> inputStates;
    // Written only through setOutputLevel and read when the output LEDs are repainted.
    std::array<std::array<std::uint8_t, LineCount>, GroupCount> outputStates;

    QList<LEDLabel *> inputLeds;
    QList<LEDLabel *> outputLeds;
    LEDLabel *legendOff = nullptr;
    LEDLabel *legendOn = nullptr;
    // Set when levels of the shown group change, and cleared by refreshLeds when it repaints.
    bool inputsDirty = false;
    bool outputsDirty = false;

    QTimer *refreshTimer = nullptr;
    std::array<QTimer *, GroupCount> cycleTimer{};
    // For each group, the next line that the cycle timer will flip.
    std::array<int, GroupCount> cyclePosition{};

    TcpServer *tcpServer = nullptr;
    std::unique_ptr<MCUDevice> responder;
    // Holds the chosen language as the combo index under the key "language".
    QSettings settings;
    QString translationDir;

    QTranslator *translator = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *showAction = nullptr;
    QAction *aboutAction = nullptr;
    QAction *quitAction = nullptr;
    QList<QIcon> trayIcons;
    // Index of the tray icon shown on the next blink tick.
    int trayIconIndex = 0;
    QTimer *blinkTimer = nullptr;
};
