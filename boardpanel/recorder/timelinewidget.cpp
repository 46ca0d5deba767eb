/*
 * Draws the recording as a scrollable timeline with one row per shown line, a time ruler, hatched
 * pauses, two markers (A and B) and a hover cursor. Painting takes its per-pixel levels from a
 * TimelineColumns cache, which is recomputed only when the data, the recorded span or the view
 * (start, scale, width) changes. The view is startUs plus usPerPixel; following pins the right
 * edge to the recorded end, and zooming, dragging, fit() or showTime() move it. Mouse clicks place
 * markers, snapped to the nearest edge of the line under the pointer.
 */
#include "boardpanel/recorder/timelinewidget.h"

#include "boardpanel/recorder/timetext.h"
#include "shared/recording/reportbuffer.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

const QColor background(24, 28, 34);
const QColor gridColor(52, 58, 68);
const QColor labelColor(200, 206, 214);
const QColor inputColor(98, 200, 120);
const QColor outputColor(240, 176, 64);
const QColor cursorColor(220, 220, 220);
const QColor markerColors[2] = {QColor(80, 160, 255), QColor(255, 96, 160)};

// Ticks 1, 2, 5 times a power of ten, at least minUs apart.
double tickStep(double minUs)
{
    double step = 1.0;
    while (step * 10 <= minUs)
        step *= 10;
    while (step < minUs) {
        if (step * 2 >= minUs)
            return step * 2;
        if (step * 5 >= minUs)
            return step * 5;
        step *= 10;
    }
    return step;
}

} // namespace

TimelineWidget::TimelineWidget(const ReportBuffer *buffer, QWidget *parent)
    : QWidget(parent), buffer(buffer)
{
    // Tracking lets the cursor follow the pointer with no button held.
    setMouseTracking(true);
    setMinimumSize(400, RulerHeight + 4 * RowHeight);
    // paintEvent fills the whole rect itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
}

void TimelineWidget::setLines(const QVector<TraceLine> &lines)
{
    shownLines = lines;
    labels.clear();
    for (const TraceLine &line : lines) {
        // Plain text, so a line name is never read as rich text.
        labels.append(QStaticText(line.name()));
        labels.back().setTextFormat(Qt::PlainText);
    }
    // Keeps the first row within the new list, so a shorter list still shows its last rows.
    topRow = std::min(topRow, std::max(0, int(shownLines.size()) - 1));
    update();
}

void TimelineWidget::setPauses(const PauseSpans *spans)
{
    pauses = spans;
    cacheValid = false;
    update();
}

void TimelineWidget::setRecordedSpan(qint64 fromUs, qint64 toUs)
{
    const qint64 oldFrom = spanFrom;
    const qint64 oldTo = spanTo;
    spanFrom = fromUs;
    // spanTo is never before spanFrom, so the span is never negative.
    spanTo = std::max(fromUs, toUs);
    if (spanFrom == oldFrom && spanTo == oldTo)
        return;
    cacheValid = false;
    if (following)
        applyFollow();
    // Only the columns between the old and the new end change; a view of
    // older times stays as it is.
    if (following || spanFrom != oldFrom || shows(double(std::min(oldTo, spanTo)), double(std::max(oldTo, spanTo))))
        update();
}

void TimelineWidget::dataChanged(qint64 fromUs)
{
    cacheValid = false;
    // Repaints only when the changed stretch, from fromUs to the recorded end, overlaps the view,
    // unless following keeps the end in view anyway.
    if (following || shows(double(fromUs), double(std::max(spanTo, fromUs))))
        update();
}

bool TimelineWidget::shows(double fromUs, double toUs) const
{
    // Inclusive overlap of [fromUs, toUs] with the visible time range.
    return toUs >= startUs && fromUs <= startUs + viewSpan();
}

int TimelineWidget::plotWidth() const
{
    return std::max(1, width() - LabelWidth);
}

int TimelineWidget::visibleRows() const
{
    return std::max(1, (height() - RulerHeight) / RowHeight);
}

int TimelineWidget::rowAt(int y) const
{
    if (y < RulerHeight)
        return -1;
    const int row = topRow + (y - RulerHeight) / RowHeight;
    return row < shownLines.size() ? row : -1;
}

void TimelineWidget::setFirstRow(int row)
{
    row = std::max(0, row);
    if (row == topRow)
        return;
    topRow = row;
    update();
}

void TimelineWidget::clampSpan()
{
    // Keeps the visible span between MinSpanUs and MaxSpanUs at the current width, adjusting the
    // scale rather than the start.
    const double span = std::clamp(usPerPixel * plotWidth(), MinSpanUs, MaxSpanUs);
    usPerPixel = span / plotWidth();
}

void TimelineWidget::setView(double start, double spanUs)
{
    startUs = start;
    usPerPixel = spanUs / plotWidth();
    clampSpan();
    if (following)
        applyFollow();
    update();
    emit viewChanged();
}

void TimelineWidget::zoom(double factor, int plotX)
{
    const double pivot = timeAt(plotX);
    usPerPixel *= factor;
    clampSpan();
    // Keeps the time under plotX fixed. For example, with plotX 100, 10 µs per pixel and a start
    // of 0 the pivot is 1000; doubling the scale gives 20 µs per pixel and a start of -1000.
    startUs = pivot - plotX * usPerPixel;
    if (following)
        applyFollow();
    update();
    emit viewChanged();
}

void TimelineWidget::setFollow(bool on)
{
    if (following == on)
        return;
    following = on;
    if (following)
        applyFollow();
    update();
    emit followChanged(on);
}

void TimelineWidget::fit()
{
    setFollow(false);
    const double span = std::clamp(double(spanTo - spanFrom), MinSpanUs, MaxSpanUs);
    // When the recording is longer than MaxSpanUs its latest part is shown; when it is shorter
    // than MinSpanUs the view starts at spanFrom.
    setView(std::max(double(spanFrom), double(spanTo) - span), span);
}

void TimelineWidget::showTime(qint64 timeUs)
{
    setFollow(false);
    // Centres the view on timeUs at the current span and puts the cursor there.
    setView(double(timeUs) - viewSpan() / 2, viewSpan());
    cursorUs = timeUs;
    emit cursorChanged();
}

void TimelineWidget::applyFollow()
{
    // Sets the start so that the right edge of the plot falls on the recorded end.
    startUs = double(spanTo) - usPerPixel * plotWidth();
}

const TimelineColumns &TimelineWidget::columns()
{
    const int width = plotWidth();
    if (!cacheValid || cacheStart != startUs || cacheUsPerPixel != usPerPixel || cacheWidth != width) {
        // Lets a widget without pause spans compute against an empty list.
        static const PauseSpans none;
        cache.compute(*buffer, startUs, usPerPixel, width, spanFrom, spanTo, pauses ? *pauses : none);
        cacheValid = true;
        cacheStart = startUs;
        cacheUsPerPixel = usPerPixel;
        cacheWidth = width;
    }
    return cache;
}

void TimelineWidget::setMarker(int index, qint64 timeUs)
{
    // index is 0 for A and 1 for B; markers holds two entries.
    markers[index] = timeUs;
    update();
    emit markersChanged();
}

qint64 TimelineWidget::markerDelta() const
{
    if (markers[0] == NoMarker || markers[1] == NoMarker)
        return 0;
    // B minus A, which is negative when B lies before A; 0 while either marker is unset.
    return markers[1] - markers[0];
}

qint64 TimelineWidget::snapToEdge(const TraceLine &line, qint64 timeUs, qint64 toleranceUs) const
{
    std::size_t i = buffer->lowerBound(timeUs - toleranceUs);
    // The line's level just before the window, so a change is an edge only against what preceded
    // it.
    bool level = line.levelIn(buffer->levelsBefore(i).value(line.group()));
    qint64 best = timeUs;
    // One more than the tolerance, so any edge inside the window beats it. With ties the earlier
    // edge wins because the comparison is strict. With no edge, timeUs comes back unchanged.
    qint64 bestDistance = toleranceUs + 1;
    // A bounded look: a burst of thousands of edges within the tolerance
    // has no single nearest one worth the wait.
    for (int looked = 0; i < buffer->size() && looked < 100000; ++i, ++looked) {
        const CardReport &r = buffer->at(i);
        if (r.timeUs > timeUs + toleranceUs)
            break;
        if (r.group != line.group())
            continue;
        const bool now = line.levelIn({r.inputs, r.outputs});
        if (now == level)
            continue;
        level = now;
        const qint64 distance = std::abs(r.timeUs - timeUs);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = r.timeUs;
        }
    }
    return best;
}

QVector<TimelineWidget::Tick> TimelineWidget::rulerTicks() const
{
    // Ticks sit at least 90 pixels apart.
    const double step = tickStep(usPerPixel * 90);
    // Times are shown since the recording's start.
    const double origin = double(buffer->originUs());
    const double first = std::ceil((startUs - origin) / step) * step;
    // As many decimals as the step needs: 0.2 s steps read 121.2, 121.4.
    const int decimals = std::clamp(6 - int(std::floor(std::log10(step) + 1e-9)), 0, 6);
    QVector<Tick> ticks;
    for (double t = first; t < startUs - origin + usPerPixel * plotWidth(); t += step)
        ticks.append({int(std::lround(xAt(t + origin))), t, secondsText(t, decimals) + QStringLiteral(" s")});
    return ticks;
}

void TimelineWidget::drawRuler(QPainter &painter)
{
    painter.setPen(labelColor);
    for (const Tick &tick : rulerTicks()) {
        const int x = LabelWidth + tick.x;
        // The grid line starts just above the ruler's bottom and runs to the widget's foot, behind
        // the rows.
        painter.fillRect(x, RulerHeight - 5, 1, height() - RulerHeight + 6, gridColor);
        painter.drawText(x + 3, 0, 200, RulerHeight - 4, Qt::AlignLeft | Qt::AlignBottom, tick.text);
    }
}

void TimelineWidget::drawPauses(QPainter &painter, int width)
{
    if (!pauses)
        return;
    const QBrush hatch(gridColor, Qt::BDiagPattern);
    for (const PauseSpan &pause : *pauses) {
        // A pause is drawn no further than the recorded end and is clipped to the plot's width.
        const double to = std::min(double(pause.toUs), double(spanTo));
        const double left = std::max(xAt(double(pause.fromUs)), 0.0);
        const double right = std::min(xAt(to), double(width));
        if (right <= left)
            continue;
        painter.fillRect(QRectF(LabelWidth + left, RulerHeight, right - left, height() - RulerHeight), hatch);
    }
}

void TimelineWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), background);
    const int width = plotWidth();
    const TimelineColumns &cols = columns();

    drawRuler(painter);
    drawPauses(painter, width);

    // One extra row covers the partly visible row at the bottom.
    const int rows = std::min(int(shownLines.size()) - topRow, visibleRows() + 1);
    // The levels under the cursor, shown beside the labels.
    const bool cursorLevels = hasCursor() && cursorUs >= spanFrom && cursorUs <= spanTo;
    const QVector<GroupLevels> levelsAtCursor =
        cursorLevels ? buffer->levelsBefore(buffer->lowerBound(cursorUs + 1)) : QVector<GroupLevels>();
    // Level runs and edges are filled as one-pixel rectangles: the raster
    // engine fills those by rows, where a drawn line costs a span per pixel.
    QVector<QRect> segments;
    QVector<QRect> blocks;
    for (int r = 0; r < rows; ++r) {
        const TraceLine &line = shownLines[topRow + r];
        const int top = RulerHeight + r * RowHeight;
        const int yHigh = top + 4;
        const int yLow = top + RowHeight - 5;
        painter.fillRect(0, top + RowHeight - 1, this->width(), 1, gridColor);

        painter.setPen(labelColor);
        const QStaticText &label = labels[topRow + r];
        const int labelTop = top + (RowHeight - int(label.size().height())) / 2;
        painter.drawStaticText(6, labelTop, label);
        if (cursorLevels) {
            const bool high = line.levelIn(levelsAtCursor.value(line.group()));
            painter.drawStaticText(6 + int(label.size().width()) + 8, labelTop, levelTexts[high ? 1 : 0]);
        }

        // Runs of one level become one segment, runs of columns that saw
        // both levels one block: the cost is per run, not per report or edge.
        segments.clear();
        blocks.clear();
        using Kind = TimelineColumns::Kind;
        Kind previous = Kind::None;
        int runStart = 0;
        // c runs one past the last column, with None as its kind, so the final run is flushed too.
        for (int c = 0; c <= width; ++c) {
            const Kind k = c < width ? cols.kind(c, line) : Kind::None;
            if (k == previous)
                continue;
            if (previous == Kind::Low || previous == Kind::High) {
                const int y = previous == Kind::High ? yHigh : yLow;
                // One pixel wider than the run, so it meets the vertical edge drawn at c.
                segments.append(QRect(LabelWidth + runStart, y, c - runStart + 1, 1));
            } else if (previous == Kind::Both) {
                blocks.append(QRect(LabelWidth + runStart, yHigh, c - runStart, yLow - yHigh + 1));
            }
            // A vertical edge is drawn only on a direct low/high switch; a Both block already
            // spans both heights.
            if ((previous == Kind::Low && k == Kind::High) || (previous == Kind::High && k == Kind::Low))
                segments.append(QRect(LabelWidth + c, yHigh, 1, yLow - yHigh + 1));
            runStart = c;
            previous = k;
        }
        const QColor color = line.output ? outputColor : inputColor;
        for (const QRect &block : qAsConst(blocks))
            painter.fillRect(block, color);
        for (const QRect &segment : qAsConst(segments))
            painter.fillRect(segment, color);
    }

    for (int m = 0; m < 2; ++m) {
        if (markers[m] == NoMarker)
            continue;
        const double x = xAt(double(markers[m]));
        // Markers outside the plotted time are skipped rather than drawn over the labels.
        if (x < 0 || x > width)
            continue;
        painter.setPen(QPen(markerColors[m], 1, Qt::DashLine));
        const int px = LabelWidth + int(std::lround(x));
        painter.drawLine(px, RulerHeight, px, height());
        painter.fillRect(px - 7, 2, 14, 14, markerColors[m]);
        painter.setPen(Qt::black);
        painter.drawText(px - 7, 2, 14, 14, Qt::AlignCenter, m == 0 ? QStringLiteral("A") : QStringLiteral("B"));
    }
    if (hasCursor()) {
        const double x = xAt(double(cursorUs));
        if (x >= 0 && x <= width) {
            painter.setPen(QPen(cursorColor, 1, Qt::DotLine));
            const int px = LabelWidth + int(std::lround(x));
            painter.drawLine(px, RulerHeight, px, height());
        }
    }
    painter.fillRect(LabelWidth - 1, 0, 1, height(), gridColor);
}

void TimelineWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The plot width changed, so the span is reclamped and, when following, the end stays pinned
    // to the right edge.
    clampSpan();
    if (following)
        applyFollow();
}

void TimelineWidget::wheelEvent(QWheelEvent *event)
{
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0)
        return;
    const int x = std::clamp(int(event->position().x()) - LabelWidth, 0, plotWidth());
    // One notch forward (120) gives a factor of 0.8 and zooms in. While following, the pivot is
    // the right edge, which applyFollow keeps on the recorded end.
    zoom(std::pow(1.25, -notches), following ? plotWidth() : x);
    event->accept();
}

void TimelineWidget::placeMarker(int index, const QPoint &pos)
{
    const qint64 t = qint64(std::llround(timeAt(pos.x() - LabelWidth)));
    const int row = rowAt(pos.y());
    // The snap tolerance is six pixels' worth of time, rounded up. Snapping happens only over a
    // row; over the ruler the raw time is used.
    const qint64 snapped = row >= 0 ? snapToEdge(shownLines[row], t, qint64(std::ceil(usPerPixel * 6))) : t;
    setMarker(index, snapped);
}

void TimelineWidget::mousePressEvent(QMouseEvent *event)
{
    pressed = true;
    dragging = false;
    pressPos = event->pos();
    pressStart = startUs;
    if (event->button() == Qt::RightButton) {
        // A right click places B at once. Clearing pressed keeps the move handler from panning,
        // and the release handler from placing A.
        pressed = false;
        placeMarker(1, event->pos());
    }
}

void TimelineWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (pressed && (event->buttons() & Qt::LeftButton)) {
        const int dx = event->pos().x() - pressPos.x();
        // A move of 3 pixels or less is still a click. Beyond that it becomes a pan, and following
        // is turned off so the view stays where it is dragged.
        if (!dragging && std::abs(dx) > 3) {
            dragging = true;
            setFollow(false);
        }
        if (dragging) {
            // Keeps the time under the press point under the pointer. columns() sees the new start
            // and recomputes the cache.
            startUs = pressStart - dx * usPerPixel;
            update();
            emit viewChanged();
        }
    }
    if (event->pos().x() >= LabelWidth) {
        cursorUs = qint64(std::llround(timeAt(event->pos().x() - LabelWidth)));
        update();
        emit cursorChanged();
    }
}

void TimelineWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (pressed && !dragging && event->button() == Qt::LeftButton && event->pos().x() >= LabelWidth)
        placeMarker(event->modifiers() & Qt::ShiftModifier ? 1 : 0, event->pos());
    pressed = false;
    dragging = false;
}

void TimelineWidget::leaveEvent(QEvent *event)
{
    // Resets cursorUs to NoMarker when the pointer leaves the widget.
    cursorUs = NoMarker;
    update();
    emit cursorChanged();
    QWidget::leaveEvent(event);
}
