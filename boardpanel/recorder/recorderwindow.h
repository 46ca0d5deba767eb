#pragma once

#include "boardpanel/recorder/recordingsession.h"
#include "shared/recording/recordingexport.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class ChangeLogModel;
class KELDAWidget;
class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QScrollBar;
class QTableView;
class ReportQueue;
class TimelineWidget;

// The recorder of one card: a window of its own. Its session records every
// report of the card page's callback (the callback only queues them; a timer
// here takes them in); the window shows them as a timeline and a table of
// changes, and exports them as VCD or CSV. When the page goes (its tab was
// closed), the window stays with its recording, which ends there.
class RecorderWindow : public QWidget
{
    Q_OBJECT

public:
    enum class Format { Vcd,
                        Csv };

    // The page's recorder, made and shown if it has none, else raised. It
    // belongs to the page's window (and closes with it), not to the page.
    // cardName titles it; address (the card's as the library opened it)
    // names the card in its VCD files, as keldactl names it; cardName if empty.
    static RecorderWindow *openFor(KELDAWidget *page, const QString &cardName, const QString &address = QString());
    static RecorderWindow *find(KELDAWidget *page);
    // The text of the menu entry that opens it.
    static QString actionText();
    // The base name of the recorder's catalogues (<base>_zh_CN.qm).
    static QString catalogueBase();

    // Starts recording at once.
    RecorderWindow(KELDAWidget *page, const QString &cardName, std::size_t capacity = 1000000,
                   QWidget *owner = nullptr);
    ~RecorderWindow() override;

    bool isRecording() const { return session->isRecording(); }
    // The card's page went: the recording ended and stays for export.
    bool isCardClosed() const { return session->isCardClosed(); }
    // What names the card in a VCD file.
    QString exportName() const { return cardAddress.isEmpty() ? cardName : cardAddress; }
    void setRecording(bool on);
    void clear();

    const ReportBuffer &buffer() const { return session->buffer(); }
    // The queue the page's callback fills while recording.
    const std::shared_ptr<ReportQueue> &reportQueue() const { return session->queue(); }
    TimelineWidget *timeline() const { return timelineView; }
    ChangeLogModel *log() const { return logModel; }
    // When the levels were not known, in time order.
    const PauseSpans &pauses() const { return session->pauses(); }
    // Every line of the card, and the ones shown.
    const QVector<TraceLine> &allLines() const { return cardLines; }
    QVector<TraceLine> shownLines() const;
    void setShownLines(const QVector<TraceLine> &lines);
    // Shows the lines that changed during the recording.
    void showActiveLines();

    // Writes the recording, or the span between the markers, to path: the
    // lines shown unless All lines is ticked; the pauses as unknown levels.
    bool exportTo(const QString &path, Format format, bool betweenMarkers);
    // The span an export covers.
    qint64 spanStart(bool betweenMarkers) const;
    qint64 spanEnd(bool betweenMarkers) const;

public slots:
    // Takes in the queued reports and redraws.
    void drain();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildForm();
    void retranslate();
    void fillLineList();
    void applyLineSelection();
    void updateStatus();
    void updateMeasurement();
    void updateScrollBar();
    void exportAsked(Format format);
    ExportOptions exportOptions() const;
    void setLinkUp(bool up);
    void cardClosed();
    // The card's levels now, as the library last heard them.
    QVector<GroupLevels> readLevels() const;

    QPointer<KELDAWidget> page;
    QString cardName;
    QString cardAddress;
    std::unique_ptr<RecordingSession> session;
    QVector<TraceLine> cardLines;
    bool closed = false;
    QTimer drainTimer;

    TimelineWidget *timelineView = nullptr;
    ChangeLogModel *logModel = nullptr;
    QTableView *logView = nullptr;
    QListWidget *lineList = nullptr;
    QScrollBar *rowScroll = nullptr;
    QPushButton *buttonRecord = nullptr;
    QPushButton *buttonClear = nullptr;
    QCheckBox *checkFollow = nullptr;
    QPushButton *buttonFit = nullptr;
    QPushButton *buttonExportVcd = nullptr;
    QPushButton *buttonExportCsv = nullptr;
    QCheckBox *checkBetweenMarkers = nullptr;
    QCheckBox *checkAllLines = nullptr;
    QPushButton *buttonAll = nullptr;
    QPushButton *buttonNone = nullptr;
    QPushButton *buttonActive = nullptr;
    QLabel *labelLines = nullptr;
    QLabel *labelStatus = nullptr;
    QLabel *labelBuffer = nullptr;
    QLabel *labelMeasure = nullptr;
};
