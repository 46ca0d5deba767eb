#pragma once

#include "boardpanel/recorder/linkevent.h"
#include "boardpanel/recorder/pausespan.h"
#include "boardpanel/recorder/traceline.h"

#include <QAbstractTableModel>
#include <QVector>

#include <vector>

class ReportBuffer;

// The changes of a recording as a table: time since the recording's start,
// frame number, line, new level; only the lines shown. A report whose frame
// number skips counted frames gets a row of its own saying how many reports
// the host never received; the first report after a stop gets a row saying
// the recording resumed, and the frames the card counted during any pause
// (a stop, or the link lost, where the card may also have started again) are
// not lost. The link's comings and goings get rows of their own. Rows point
// into the buffer, so they go when the buffer drops their report (a link's
// row, the report after it).
class ChangeLogModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { TimeColumn,
                  FrameColumn,
                  LineColumn,
                  LevelColumn,
                  ColumnCount };
    // The most rows kept; beyond that the oldest go first.
    static constexpr std::size_t MaxRows = 2000000;

    explicit ChangeLogModel(const ReportBuffer *buffer, QObject *parent = nullptr);

    void setLines(const QVector<TraceLine> &lines);
    // The recording's pauses and link events (owned by the caller).
    void setPauses(const PauseSpans *spans) { pauses = spans; }
    void setLinkEvents(const LinkEvents *list) { linkEvents = list; }
    // Rebuilds every row from the buffer.
    void rebuild();
    // The buffer started afresh: so do the rows and the count of lost reports.
    void restart();
    // Takes in what the buffer gained (and lost) since the last call.
    void update();

    // A row: its report's sequence number since the recording started, and
    // its line key (TraceLine::key), or GapRow with the reports missed, or
    // ResumeRow before the first report after a stop, or LinkRow with the
    // link event's index in missed.
    static constexpr int GapRow = -1;
    static constexpr int ResumeRow = -2;
    static constexpr int LinkRow = -3;
    struct Entry
    {
        quint64 sequence = 0;
        int key = GapRow;
        int missed = 0;
    };
    const Entry &entry(int row) const { return rows[first + std::size_t(row)]; }
    bool isGap(int row) const { return entry(row).key == GapRow; }
    bool isResume(int row) const { return entry(row).key == ResumeRow; }
    // The link event of a row; null for other rows.
    const LinkEvent *linkEvent(int row) const;
    // Reports lost in frame gaps since the recording started.
    quint64 lostReports() const { return lost; }
    qint64 timeOf(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void retranslate();

private:
    void scan(quint64 fromSequence, std::vector<Entry> &out);
    // Rows for the link events up to the report of sequence upto.
    void addLinkRows(quint64 upto, std::vector<Entry> &out);
    void skipLinkEventsBefore(quint64 sequence);
    void startAfterDropped();
    quint64 firstSequence() const;
    QVariant linkData(const LinkEvent &event, int column, int role) const;
    const CardReport *reportOf(quint64 sequence) const;

    const ReportBuffer *buffer;
    const PauseSpans *pauses = nullptr;
    const LinkEvents *linkEvents = nullptr;
    std::size_t linkEventsListed = 0;
    std::vector<bool> shown; // by TraceLine::key
    std::vector<Entry> rows;
    std::size_t first = 0;       // rows before it are gone
    quint64 scanned = 0;         // sequence number of the next report to scan
    QVector<GroupLevels> levels; // after the last scanned report
    bool haveFrame = false;
    quint32 lastFrame = 0;
    qint64 lastTimeUs = 0;
    quint64 lost = 0;
};
