/*
 * Lists the level changes of selected lines from a ReportBuffer that drops its oldest reports.
 * Rows for lost frames, resumes after a stop and link events are interleaved in sequence order.
 * Rows are Entry records in a vector whose first `first` entries are hidden. rebuild scans every
 * report still held, while update scans only sequences past `scanned` and trims from the front to
 * MaxRows. Scan state (levels, lastFrame, lastTimeUs, haveFrame, linkEventsListed) carries from
 * one call to the next, so update must see appends in order. An ordinary key is (group *
 * LinesPerGroup + bit) * 2 + side.
 */
#include "boardpanel/recorder/changelogmodel.h"

#include "boardpanel/recorder/timetext.h"
#include "shared/recording/reportbuffer.h"

#include <QBrush>
#include <QColor>

#include <limits>

ChangeLogModel::ChangeLogModel(const ReportBuffer *buffer, QObject *parent)
    : QAbstractTableModel(parent), buffer(buffer)
{
}

void ChangeLogModel::setLines(const QVector<TraceLine> &lines)
{
    // Clears every flag but keeps the size, then grows for larger keys; for example, key 9 on a
    // vector of size 4 grows it to 10.
    shown.assign(shown.size(), false);
    for (const TraceLine &line : lines) {
        if (line.key() >= int(shown.size()))
            shown.resize(line.key() + 1, false);
        shown[line.key()] = true;
    }
    rebuild();
}

quint64 ChangeLogModel::firstSequence() const
{
    // appended counts every report ever added and size those still held. For example, 1000
    // appended with 256 held makes 744 the first sequence.
    return buffer->appended() - buffer->size();
}

const CardReport *ChangeLogModel::reportOf(quint64 sequence) const
{
    const quint64 firstHeld = firstSequence();
    // Null outside the held window from firstSequence() up to, but not including, appended().
    if (sequence < firstHeld || sequence >= buffer->appended())
        return nullptr;
    return &buffer->at(std::size_t(sequence - firstHeld));
}

void ChangeLogModel::addLinkRows(quint64 upto, std::vector<Entry> &out)
{
    // Resumes from linkEventsListed and lists events up to and including upto; for link rows,
    // missed carries the event's index.
    for (; linkEvents && linkEventsListed < linkEvents->size(); ++linkEventsListed) {
        const LinkEvent &event = (*linkEvents)[linkEventsListed];
        if (event.sequence > upto)
            break;
        out.push_back({event.sequence, LinkRow, int(linkEventsListed)});
    }
}

void ChangeLogModel::skipLinkEventsBefore(quint64 sequence)
{
    while (linkEvents && linkEventsListed < linkEvents->size() && (*linkEvents)[linkEventsListed].sequence < sequence)
        ++linkEventsListed;
}

const LinkEvent *ChangeLogModel::linkEvent(int row) const
{
    const Entry &e = entry(row);
    // Only LinkRow entries use missed as an index into linkEvents; the bounds check covers a list
    // that has shrunk.
    if (e.key != LinkRow || !linkEvents || e.missed >= int(linkEvents->size()))
        return nullptr;
    return &(*linkEvents)[std::size_t(e.missed)];
}

void ChangeLogModel::scan(quint64 fromSequence, std::vector<Entry> &out)
{
    const quint64 end = buffer->appended();
    for (quint64 s = fromSequence; s < end; ++s) {
        addLinkRows(s, out);
        // s always lies in the held window here, because both callers start at or after
        // firstSequence().
        const CardReport &r = *reportOf(s);
        // The card went on counting frames while the recording was stopped
        // or the link was lost, or started counting again.
        const qint64 after = haveFrame ? lastTimeUs : std::numeric_limits<qint64>::min();
        // Any pause between two reports breaks frame continuity, so no gap row is made; only a
        // Stopped pause adds a resume row.
        if (pauses && pauseBetween(*pauses, after, r.timeUs)) {
            if (pauseBetween(*pauses, after, r.timeUs, PauseSpan::Cause::Stopped))
                out.push_back({s, ResumeRow, 0});
            haveFrame = false;
        }
        if (haveFrame) {
            const int missed = framesMissed(lastFrame, r.frame);
            if (missed > 0) {
                out.push_back({s, GapRow, missed});
                // Reports below scanned were already counted, so a rebuild shows their gaps again
                // without adding them to lost twice.
                if (s >= scanned)
                    lost += quint64(missed);
            }
        }
        haveFrame = true;
        lastFrame = r.frame;
        lastTimeUs = r.timeUs;
        if (r.group >= levels.size())
            levels.resize(r.group + 1);
        GroupLevels &before = levels[r.group];
        // XOR with the group's previous levels gives the changed bits; ctz and clearing the lowest
        // bit visit each once, low to high, so 0b0101 yields bits 0 and then 2.
        quint32 changed[2] = {before.inputs ^ r.inputs, before.outputs ^ r.outputs};
        for (int side = 0; side < 2; ++side) {
            while (changed[side]) {
                const int bit = __builtin_ctz(changed[side]);
                changed[side] &= changed[side] - 1;
                // side 0 is inputs and 1 is outputs; for example, group 0, bit 3, output gives key
                // 7.
                const int key = (r.group * LinesPerGroup + bit) * 2 + side;
                if (key < int(shown.size()) && shown[key])
                    out.push_back({s, key, 0});
            }
        }
        before = {r.inputs, r.outputs};
    }
    // Also lists link events that come after the last report.
    addLinkRows(end, out);
    // max keeps scanned from moving back when rebuild rescans from an earlier sequence.
    scanned = std::max(scanned, end);
}

void ChangeLogModel::startAfterDropped()
{
    // A gap between the last report dropped and the first held still shows.
    levels = buffer->baseline();
    const CardReport *dropped = buffer->lastDropped();
    haveFrame = dropped != nullptr;
    if (dropped) {
        lastFrame = dropped->frame;
        lastTimeUs = dropped->timeUs;
    }
}

void ChangeLogModel::rebuild()
{
    beginResetModel();
    rows.clear();
    first = 0;
    startAfterDropped();
    linkEventsListed = 0;
    skipLinkEventsBefore(firstSequence());
    scan(firstSequence(), rows);
    // Only the newest MaxRows rows are visible; older ones stay in the vector behind first.
    if (rows.size() > MaxRows)
        first = rows.size() - MaxRows;
    endResetModel();
}

void ChangeLogModel::restart()
{
    // Unlike rebuild, this also forgets the scan position and the lost count, so every held report
    // counts again.
    scanned = 0;
    lost = 0;
    rebuild();
}

void ChangeLogModel::update()
{
    // Rows whose report the buffer dropped go first.
    const quint64 firstHeld = firstSequence();
    std::size_t gone = first;
    // Rows are in sequence order, so rows whose report was dropped form a prefix starting at
    // first.
    while (gone < rows.size() && rows[gone].sequence < firstHeld)
        ++gone;
    if (scanned < firstHeld) {
        // Everything scanned is gone (the buffer was cleared or outran us).
        startAfterDropped();
        scanned = firstHeld;
        skipLinkEventsBefore(firstHeld);
    }
    std::vector<Entry> added;
    scan(scanned, added);
    // Keep at most MaxRows.
    const std::size_t keep = rows.size() - gone + added.size();
    if (keep > MaxRows)
        gone = std::min(rows.size(), gone + (keep - MaxRows));
    if (gone > first) {
        beginRemoveRows(QModelIndex(), 0, int(gone - first) - 1);
        first = gone;
        // Hidden entries are erased only once they are over half the vector and over 4096, so the
        // cost of erasing stays spread out.
        if (first > rows.size() / 2 && first > 4096) {
            rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(first));
            first = 0;
        }
        endRemoveRows();
    }
    std::size_t skip = 0;
    // If one update adds more than MaxRows, only the newest MaxRows of them are inserted.
    if (added.size() > MaxRows)
        skip = added.size() - MaxRows;
    if (added.size() > skip) {
        const int at = rowCount();
        beginInsertRows(QModelIndex(), at, at + int(added.size() - skip) - 1);
        rows.insert(rows.end(), added.begin() + std::ptrdiff_t(skip), added.end());
        endInsertRows();
    }
}

qint64 ChangeLogModel::timeOf(int row) const
{
    if (const LinkEvent *event = linkEvent(row))
        return event->timeUs;
    // A row whose report is no longer held gives time 0.
    const CardReport *r = reportOf(entry(row).sequence);
    return r ? r->timeUs : 0;
}

int ChangeLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows.size() - first);
}

int ChangeLogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ChangeLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const Entry &e = entry(index.row());
    if (const LinkEvent *event = linkEvent(index.row()))
        return linkData(*event, index.column(), role);
    const CardReport *r = reportOf(e.sequence);
    if (!r)
        return QVariant();
    if (role == Qt::BackgroundRole && e.key == GapRow)
        return QBrush(QColor(255, 210, 210));
    if (role == Qt::BackgroundRole && e.key == ResumeRow)
        return QBrush(QColor(214, 222, 240));
    if (role == Qt::TextAlignmentRole && index.column() != LineColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case TimeColumn:
        // Passes the microsecond distance from the buffer's origin to secondsText.
        return secondsText(double(r->timeUs - buffer->originUs()));
    case FrameColumn:
        return r->frame;
    case LineColumn:
        if (e.key == GapRow)
            return tr("%n report(s) lost", nullptr, e.missed);
        if (e.key == ResumeRow)
            return tr("Resumed after a stop");
        return TraceLine::fromKey(e.key).name();
    case LevelColumn:
        if (e.key == GapRow || e.key == ResumeRow)
            return QStringLiteral("?");
        // The level is read from the report that holds the change, so it is the line's new level.
        return TraceLine::fromKey(e.key).levelIn({r->inputs, r->outputs}) ? 1 : 0;
    default:
        return QVariant();
    }
}

QVariant ChangeLogModel::linkData(const LinkEvent &event, int column, int role) const
{
    if (role == Qt::BackgroundRole) {
        switch (event.kind) {
        case LinkEvent::Kind::Lost:
            return QBrush(QColor(255, 224, 178));
        case LinkEvent::Kind::Back:
            return QBrush(QColor(210, 236, 210));
        case LinkEvent::Kind::CardClosed:
            return QBrush(QColor(224, 224, 224));
        }
    }
    if (role == Qt::TextAlignmentRole && column != LineColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (column) {
    case TimeColumn:
        return secondsText(double(event.timeUs - buffer->originUs()));
    case LineColumn:
        switch (event.kind) {
        case LinkEvent::Kind::Lost:
            return tr("Link lost");
        case LinkEvent::Kind::Back:
            return tr("Link back");
        case LinkEvent::Kind::CardClosed:
            return tr("Card closed");
        }
        // Reached only for a kind other than the three listed.
        return QVariant();
    case LevelColumn:
        return QStringLiteral("?");
    default:
        return QVariant();
    }
}

QVariant ChangeLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TimeColumn:
        return tr("Time (s)");
    case FrameColumn:
        return tr("Frame");
    case LineColumn:
        return tr("Line");
    case LevelColumn:
        return tr("Level");
    default:
        return QVariant();
    }
}

void ChangeLogModel::retranslate()
{
    // Headers and the Line column carry tr() texts; the other columns hold numbers and need no
    // refresh.
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    if (rowCount() > 0)
        emit dataChanged(index(0, LineColumn), index(rowCount() - 1, LineColumn));
}
