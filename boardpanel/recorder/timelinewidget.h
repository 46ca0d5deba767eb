#pragma once

#include "boardpanel/recorder/timelinecolumns.h"
#include "boardpanel/recorder/traceline.h"

#include <QStaticText>
#include <QVector>
#include <QWidget>

#include <array>
#include <limits>

class ReportBuffer;

// The recording as a logic analyzer draws it: one row per line, time to the
// right. The wheel zooms about the pointer, dragging pans, a click sets marker
// A and a right click (or Shift+click) marker B; both snap to the nearest edge
// of the row under the pointer. Follow keeps the newest time at the right.
class TimelineWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr double MinSpanUs = 10.0;
    static constexpr double MaxSpanUs = 24.0 * 3600 * 1e6;
    static constexpr int LabelWidth = 110;
    static constexpr int RulerHeight = 24;
    static constexpr int RowHeight = 22;

    explicit TimelineWidget(const ReportBuffer *buffer, QWidget *parent = nullptr);

    void setLines(const QVector<TraceLine> &lines);
    // The recording's pauses (owned by the caller), drawn as unknown.
    void setPauses(const PauseSpans *pauses);
    const QVector<TraceLine> &lines() const { return shownLines; }

    // The times the recording covers: from its start to now (or its stop).
    void setRecordedSpan(qint64 fromUs, qint64 toUs);
    qint64 recordedFrom() const { return spanFrom; }
    qint64 recordedTo() const { return spanTo; }

    // The view: the time at the left edge of the plot and its length.
    void setView(double startUs, double spanUs);
    double viewStart() const { return startUs; }
    double viewSpan() const { return usPerPixel * plotWidth(); }
    // Zooms by factor (> 1 zooms out) keeping the time at plot x in place.
    void zoom(double factor, int plotX);

    bool follow() const { return following; }
    void setFollow(bool on);
    // Stops following and shows the whole recording (its newest day if longer).
    void fit();
    // Stops following and centres the view on timeUs, zoom kept, with the
    // cursor there.
    void showTime(qint64 timeUs);

    // Plot geometry: x counts from the plot's left edge (right of the labels).
    int plotWidth() const;
    double timeAt(int plotX) const { return startUs + plotX * usPerPixel; }
    double xAt(double timeUs) const { return (timeUs - startUs) / usPerPixel; }
    int rowAt(int y) const;

    // What the plot draws for the current view, one entry per pixel column.
    const TimelineColumns &columns();

    // Markers 0 (A) and 1 (B); -1 when unset.
    static constexpr qint64 NoMarker = -1;
    qint64 marker(int index) const { return markers[index]; }
    void setMarker(int index, qint64 timeUs);
    // B - A in microseconds; 0 while one is unset.
    qint64 markerDelta() const;
    // The time of the edge of line nearest to timeUs within toleranceUs, else timeUs.
    qint64 snapToEdge(const TraceLine &line, qint64 timeUs, qint64 toleranceUs) const;

    qint64 cursorTime() const { return cursorUs; }
    bool hasCursor() const { return cursorUs != NoMarker; }

    // The ruler's ticks in the current view: where (plot x), which time
    // since the recording's start, and the label.
    struct Tick
    {
        int x = 0;
        double timeUs = 0;
        QString text;
    };
    QVector<Tick> rulerTicks() const;

    // The data from fromUs on changed (new reports): redraws unless the view
    // shows none of it. The default redraws whatever the view.
    void dataChanged(qint64 fromUs = std::numeric_limits<qint64>::min());

signals:
    void followChanged(bool on);
    void markersChanged();
    void cursorChanged();
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

public:
    // The first row drawn (the window's scroll bar sets it).
    void setFirstRow(int row);
    int firstRow() const { return topRow; }
    int visibleRows() const;

private:
    void applyFollow();
    // Whether the view shows any time of [fromUs, toUs].
    bool shows(double fromUs, double toUs) const;
    void clampSpan();
    void placeMarker(int index, const QPoint &pos);
    void drawRuler(QPainter &painter);
    void drawPauses(QPainter &painter, int width);

    const ReportBuffer *buffer;
    const PauseSpans *pauses = nullptr;
    QVector<TraceLine> shownLines;
    // The row labels, laid out once: text layout is most of a redraw's cost.
    QVector<QStaticText> labels;
    std::array<QStaticText, 2> levelTexts{{QStaticText(QStringLiteral("= 0")), QStaticText(QStringLiteral("= 1"))}};
    qint64 spanFrom = 0;
    qint64 spanTo = 0;
    double startUs = 0;
    double usPerPixel = 1000;
    bool following = true;
    std::array<qint64, 2> markers{{NoMarker, NoMarker}};
    qint64 cursorUs = NoMarker;
    int topRow = 0;

    TimelineColumns cache;
    bool cacheValid = false;
    double cacheStart = 0;
    double cacheUsPerPixel = 0;
    int cacheWidth = -1;

    bool pressed = false;
    bool dragging = false;
    QPoint pressPos;
    double pressStart = 0;
};
