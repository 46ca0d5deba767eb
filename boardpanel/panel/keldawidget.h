#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <memory>

class ReportQueue;

namespace Ui {
class KELDAWidget;
}
class LedWidget;

// The page of one opened card: type, firmware, link state, frame number, the
// LEDs of one group, output switching, delayed switch-off of output 0, the
// cycle output test and the pulse generator. The page owns the open card:
// destroying it closes the card.
class KELDAWidget : public QWidget
{
    Q_OBJECT

public:
    // The card must already be open in the board access library.
    KELDAWidget(int comno, QWidget *parent);
    ~KELDAWidget() override;

    int comno() const { return cardNo; }
    int cardType() const { return typeCode; }
    int inputCount() const;
    int outputCount() const;

    // Every callback also goes to queue, stamped in the callback with
    // reportTimeUs(); null stops that. Safe while callbacks arrive: the
    // callback holds its own reference while it pushes.
    void setReportQueue(std::shared_ptr<ReportQueue> queue);

    // The host's monotonic clock in microseconds that stamps the reports.
    using ReportClock = qint64 (*)();
    static qint64 reportTimeUs();
    // Replaces the clock (tests); null restores the monotonic clock.
    static void setReportClock(ReportClock clock);

    // The link to the card as the page last showed it.
    bool linkUp() const { return connectedShown; }

    // Mean time per cycle output toggle in whole milliseconds (rounded down).
    static qint64 cycleAverage(qint64 elapsedMs, int toggles);

signals:
    void Signal_IOChange(ushort comno, ushort group, uint inputstatus, uint outputstatus,
                         uint inputstatus_last, uint outputstatus_last, uchar framenum);
    // The page's connection indicator changed: a recorder learns of the
    // link from the page's own poll.
    void linkChanged(bool up);

public slots:
    void processIOUpdate();

private slots:
    void on_comboBoxGroupNo_currentIndexChanged(int index);
    void on_checkBoxIO0Delay_clicked(bool checked);
    void on_pushButtonCycleOutput_clicked();
    void on_pushButtonPulserStart_clicked();
    void on_pushButtonPulserStop_clicked();

protected:
    void changeEvent(QEvent *event) override;

private:
    static void forwardCallback(void *user, unsigned int comno, unsigned int group, unsigned int inputstatus,
                                unsigned int outputstatus, unsigned int inputstatus_last,
                                unsigned int outputstatus_last, unsigned int framenum);
    void storeIOChange(ushort comno, ushort group, uint inputstatus, uint outputstatus, uint inputstatus_last,
                       uint outputstatus_last, uchar framenum);
    void loadSettings();
    void setupPulser(int firmware);
    void readPorts(int group);
    void showWords(quint32 inputs, quint32 outputs);
    void showConnected(bool connected);
    void pollConnection();
    void refreshTexts();
    void onOutputLedClicked(int nID, bool bChecked);
    void cycleTick();

    std::unique_ptr<Ui::KELDAWidget> ui;
    QVector<LedWidget *> inputLeds;
    QVector<LedWidget *> outputLeds;
    const int cardNo;
    int typeCode = 0;
    QTimer *connectionTimer = nullptr;
    QTimer *cycleTimer = nullptr;
    int cycleIndex = 0;
    int cycleTotal = 0;
    int cycleFailed = 0;
    QElapsedTimer cycleClock;
    bool delayOffActive = false;
    bool connectedShown = false;
    QTimer updateTimer;
    bool updatePending = false;
    quint32 inputstatus = 0;
    quint32 outputstatus = 0;
    quint8 framenum = 0;
    // Read by the library's thread: only through std::atomic_load/store.
    std::shared_ptr<ReportQueue> reportQueue;
};
