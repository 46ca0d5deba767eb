/*
 * Keeps one recorder window per card page, open until the window is closed. It records the page's
 * reports through a RecordingSession and shows them on a timeline, in a change-log table and as a
 * line list. A timer calls drain every 100 ms while recording; drain pulls what the session took
 * in, feeds the log model and the timeline's recorded span, then refreshes the status and the row
 * scroll bar. The line list's items match cardLines by index; checking them drives both views
 * through applyLineSelection. The page's linkChanged and destroyed signals update the session, and
 * a closed window stays hidden from find until Qt deletes it.
 */
#include "boardpanel/recorder/recorderwindow.h"

#include "platform/api/keldaboard.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/recorder/changelogmodel.h"
#include "boardpanel/recorder/timelinewidget.h"
#include "boardpanel/recorder/timetext.h"
#include "shared/dialogs/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

QString RecorderWindow::actionText()
{
    return tr("Recorder...");
}

QString RecorderWindow::catalogueBase()
{
    return QStringLiteral("BoardPanelRecorder");
}

// Returns null for a null page, and also when the page's only window has been closed but not yet
// deleted, so that openFor then builds a fresh one.
RecorderWindow *RecorderWindow::find(KELDAWidget *page)
{
    if (!page)
        return nullptr;
    // A closed one waits for its deletion.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<RecorderWindow *>(widget);
        if (window && window->page == page && !window->closed)
            return window;
    }
    return nullptr;
}

RecorderWindow *RecorderWindow::openFor(KELDAWidget *page, const QString &cardName, const QString &address)
{
    RecorderWindow *window = find(page);
    if (!window) {
        // A top-level page owns nothing; otherwise the new window belongs to the page's top
        // window.
        QWidget *owner = page->window() != page ? page->window() : nullptr;
        // The 1000000 goes to the session as its capacity.
        window = new RecorderWindow(page, cardName, 1000000, owner);
        window->cardAddress = address;
        window->show();
    }
    // An existing window is only brought to the front; its card name and address stay as they
    // were.
    window->raise();
    window->activateWindow();
    return window;
}

RecorderWindow::RecorderWindow(KELDAWidget *page, const QString &cardName, std::size_t capacity, QWidget *owner)
    : QWidget(owner, Qt::Window), page(page), cardName(cardName)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("RecorderWindow"));

    // Inputs come first, then outputs, each in line order; fillLineList adds its items in this
    // same order, which lets item i of lineList stand for cardLines[i].
    const int inputs = page->inputCount();
    const int outputs = page->outputCount();
    for (int line = 0; line < inputs; ++line)
        cardLines.append({false, line});
    for (int line = 0; line < outputs; ++line)
        cardLines.append({true, line});

    RecordingSession::Card card;
    // The page may already be gone when the session calls back, so both callbacks check it or go
    // through readLevels, which does.
    card.attach = [this](const std::shared_ptr<ReportQueue> &queue) {
        if (this->page)
            this->page->setReportQueue(queue);
    };
    card.readLevels = [this] { return readLevels(); };
    // The session must exist before buildForm, which hands its buffer and pauses to the views, and
    // buildForm must run before retranslate, which sets their texts.
    session = std::make_unique<RecordingSession>(card, &KELDAWidget::reportTimeUs, capacity);

    buildForm();
    retranslate();
    resize(1200, 720);

    // Nothing is recorded yet, so the span starts and ends at the same point.
    timelineView->setRecordedSpan(session->recordedFrom(), session->recordedFrom());
    timelineView->setView(double(session->recordedFrom()), 2e6);
    // Every line is shown at first.
    setShownLines(cardLines);

    // Ten redraws a second keep a followed view moving; each redraw of the
    // timeline and the scrolled table costs milliseconds whatever the rate
    // of reports, so more would only load the GUI thread.
    drainTimer.setInterval(100);
    connect(&drainTimer, &QTimer::timeout, this, &RecorderWindow::drain);
    drainTimer.start();
    // Takes in at once whatever came before the first tick.
    drain();

    connect(page, &KELDAWidget::linkChanged, this, &RecorderWindow::setLinkUp);
    connect(page, &QObject::destroyed, this, &RecorderWindow::cardClosed);
    // linkChanged fires only on a change, so a link already down at the start must be passed on by
    // hand.
    if (!page->linkUp())
        setLinkUp(false);
}

RecorderWindow::~RecorderWindow()
{
    // closeEvent detached from the page, or the page is gone. The views
    // read the buffer, which goes before the children would.
    delete logView;
    delete logModel;
    delete timelineView;
}

// Returns an empty vector once the page is gone.
QVector<GroupLevels> RecorderWindow::readLevels() const
{
    QVector<GroupLevels> levels;
    if (!page)
        return levels;
    // Read as the page reads them.
    const int groups = (std::max(page->inputCount(), page->outputCount()) + LinesPerGroup - 1) / LinesPerGroup;
    const auto no = static_cast<unsigned short>(page->comno());
    for (int group = 0; group < std::max(groups, 1); ++group) {
        levels.append({iolb_read_inport(no, static_cast<unsigned short>(group)),
                       iolb_read_outport(no, static_cast<unsigned short>(group))});
    }
    return levels;
}

void RecorderWindow::buildForm()
{
    buttonRecord = new QPushButton(this);
    buttonClear = new QPushButton(this);
    checkFollow = new QCheckBox(this);
    checkFollow->setChecked(true);
    buttonFit = new QPushButton(this);
    buttonExportVcd = new QPushButton(this);
    buttonExportCsv = new QPushButton(this);
    checkBetweenMarkers = new QCheckBox(this);
    checkAllLines = new QCheckBox(this);
    labelStatus = new QLabel(this);
    labelBuffer = new QLabel(this);
    // The label stays empty, and so unseen, until the buffer drops reports; see updateStatus.
    labelBuffer->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
    labelMeasure = new QLabel(this);
    labelMeasure->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *top = new QHBoxLayout;
    top->addWidget(buttonRecord);
    top->addWidget(buttonClear);
    top->addWidget(checkFollow);
    top->addWidget(buttonFit);
    top->addSpacing(16);
    top->addWidget(buttonExportVcd);
    top->addWidget(buttonExportCsv);
    top->addWidget(checkBetweenMarkers);
    top->addWidget(checkAllLines);
    top->addStretch(1);
    top->addWidget(labelBuffer);
    top->addWidget(labelStatus);

    labelLines = new QLabel(this);
    lineList = new QListWidget(this);
    lineList->setUniformItemSizes(true);
    buttonAll = new QPushButton(this);
    buttonNone = new QPushButton(this);
    buttonActive = new QPushButton(this);
    auto *lineButtons = new QHBoxLayout;
    lineButtons->addWidget(buttonAll);
    lineButtons->addWidget(buttonNone);
    lineButtons->addWidget(buttonActive);
    auto *left = new QWidget(this);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(labelLines);
    leftLayout->addWidget(lineList, 1);
    leftLayout->addLayout(lineButtons);

    // The timeline gets its own scroll bar for rows, because it may show more lines than fit its
    // height.
    timelineView = new TimelineWidget(&session->buffer(), this);
    rowScroll = new QScrollBar(Qt::Vertical, this);
    auto *plot = new QWidget(this);
    auto *plotLayout = new QHBoxLayout(plot);
    plotLayout->setContentsMargins(0, 0, 0, 0);
    plotLayout->setSpacing(0);
    plotLayout->addWidget(timelineView, 1);
    plotLayout->addWidget(rowScroll);

    timelineView->setPauses(&session->pauses());
    logModel = new ChangeLogModel(&session->buffer(), this);
    logModel->setPauses(&session->pauses());
    logModel->setLinkEvents(&session->linkEvents());
    logView = new QTableView(this);
    logView->setModel(logModel);
    logView->verticalHeader()->hide();
    logView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    logView->verticalHeader()->setDefaultSectionSize(logView->fontMetrics().height() + 4);
    // The line's name takes the spare width; the level is one digit.
    logView->horizontalHeader()->setSectionResizeMode(ChangeLogModel::LineColumn, QHeaderView::Stretch);
    // Banded rows instead of grid lines: the software renderer draws lines
    // slowly, and the table repaints ten times a second while it follows.
    logView->setShowGrid(false);
    logView->setAlternatingRowColors(true);
    logView->setSelectionBehavior(QAbstractItemView::SelectRows);
    logView->setColumnWidth(ChangeLogModel::TimeColumn, 110);
    logView->setColumnWidth(ChangeLogModel::FrameColumn, 60);
    logView->setColumnWidth(ChangeLogModel::LevelColumn, 60);

    auto *right = new QSplitter(Qt::Vertical, this);
    right->addWidget(plot);
    right->addWidget(logView);
    // The plot takes three parts of the height for each part the table gets, and the line list
    // keeps its width when the window grows.
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 1);
    auto *middle = new QSplitter(Qt::Horizontal, this);
    middle->addWidget(left);
    middle->addWidget(right);
    middle->setStretchFactor(0, 0);
    middle->setStretchFactor(1, 1);
    middle->setSizes({150, 1050});

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(middle, 1);
    layout->addWidget(labelMeasure);

    logView->setObjectName(QStringLiteral("tableViewLog"));
    buttonRecord->setObjectName(QStringLiteral("pushButtonRecord"));
    buttonClear->setObjectName(QStringLiteral("pushButtonClear"));
    checkFollow->setObjectName(QStringLiteral("checkBoxFollow"));
    buttonFit->setObjectName(QStringLiteral("pushButtonFit"));
    buttonExportVcd->setObjectName(QStringLiteral("pushButtonExportVcd"));
    buttonExportCsv->setObjectName(QStringLiteral("pushButtonExportCsv"));
    checkBetweenMarkers->setObjectName(QStringLiteral("checkBoxBetweenMarkers"));
    checkAllLines->setObjectName(QStringLiteral("checkBoxAllLines"));
    labelStatus->setObjectName(QStringLiteral("labelStatus"));
    labelBuffer->setObjectName(QStringLiteral("labelBuffer"));
    labelMeasure->setObjectName(QStringLiteral("labelMeasure"));
    lineList->setObjectName(QStringLiteral("listWidgetLines"));
    buttonAll->setObjectName(QStringLiteral("pushButtonAll"));
    buttonNone->setObjectName(QStringLiteral("pushButtonNone"));
    buttonActive->setObjectName(QStringLiteral("pushButtonActive"));
    labelLines->setObjectName(QStringLiteral("labelLines"));

    // Fills the list before the signals are connected; fillLineList blocks itemChanged anyway.
    fillLineList();

    connect(buttonRecord, &QPushButton::clicked, this, [this] { setRecording(!session->isRecording()); });
    connect(buttonClear, &QPushButton::clicked, this, &RecorderWindow::clear);
    // The two connections keep the checkbox and the timeline's follow state in step without a
    // loop, since toggled fires only when the state changes.
    connect(checkFollow, &QCheckBox::toggled, timelineView, &TimelineWidget::setFollow);
    connect(timelineView, &TimelineWidget::followChanged, checkFollow, &QCheckBox::setChecked);
    connect(buttonFit, &QPushButton::clicked, timelineView, &TimelineWidget::fit);
    connect(logView, &QTableView::clicked, this,
            [this](const QModelIndex &index) { timelineView->showTime(logModel->timeOf(index.row())); });
    connect(buttonExportVcd, &QPushButton::clicked, this, [this] { exportAsked(Format::Vcd); });
    connect(buttonExportCsv, &QPushButton::clicked, this, [this] { exportAsked(Format::Csv); });
    connect(buttonAll, &QPushButton::clicked, this, [this] { setShownLines(cardLines); });
    connect(buttonNone, &QPushButton::clicked, this, [this] { setShownLines({}); });
    connect(buttonActive, &QPushButton::clicked, this, &RecorderWindow::showActiveLines);
    connect(lineList, &QListWidget::itemChanged, this, &RecorderWindow::applyLineSelection);
    connect(timelineView, &TimelineWidget::markersChanged, this, &RecorderWindow::updateMeasurement);
    connect(timelineView, &TimelineWidget::cursorChanged, this, &RecorderWindow::updateMeasurement);
    connect(rowScroll, &QScrollBar::valueChanged, timelineView, &TimelineWidget::setFirstRow);
}

// Signals stay blocked while items are added, so that applyLineSelection doesn't run on each one;
// every item starts unchecked, and setShownLines then ticks the lines to show.
void RecorderWindow::fillLineList()
{
    const QSignalBlocker blocker(lineList);
    lineList->clear();
    for (const TraceLine &line : qAsConst(cardLines)) {
        auto *item = new QListWidgetItem(line.name(), lineList);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }
}

// The timeline's lines are the shown lines; the log model gets the same list each time.
QVector<TraceLine> RecorderWindow::shownLines() const
{
    return timelineView->lines();
}

// Whatever the order of the given lines, they come out in cardLines order, because only the list's
// checks are set here. Signals are blocked while checking, so that views update once rather than
// once for each item.
void RecorderWindow::setShownLines(const QVector<TraceLine> &lines)
{
    {
        const QSignalBlocker blocker(lineList);
        for (int i = 0; i < cardLines.size(); ++i)
            lineList->item(i)->setCheckState(lines.contains(cardLines[i]) ? Qt::Checked : Qt::Unchecked);
    }
    applyLineSelection();
}

// Reads the checks back by index into cardLines, then gives the same list to both views; the
// scroll bar follows, as the row count may have changed.
void RecorderWindow::applyLineSelection()
{
    QVector<TraceLine> lines;
    for (int i = 0; i < cardLines.size(); ++i) {
        if (lineList->item(i)->checkState() == Qt::Checked)
            lines.append(cardLines[i]);
    }
    timelineView->setLines(lines);
    logModel->setLines(lines);
    updateScrollBar();
}

// The session decides which of the card's lines count as active.
void RecorderWindow::showActiveLines()
{
    setShownLines(session->activeLines(cardLines));
}

void RecorderWindow::updateScrollBar()
{
    // Rows that don't fit: 40 lines with 25 visible rows give a range of 0 to 15 and a page step
    // of 25. When all fit, the range is 0 and the bar hides.
    const int hidden = std::max(0, int(timelineView->lines().size()) - timelineView->visibleRows());
    rowScroll->setRange(0, hidden);
    rowScroll->setPageStep(timelineView->visibleRows());
    rowScroll->setVisible(hidden > 0);
    // After a new range clamps its value, the bar may not fire valueChanged, so the timeline's
    // first row is set from it again.
    timelineView->setFirstRow(rowScroll->value());
}

void RecorderWindow::setRecording(bool on)
{
    // Asking for the state already in place does nothing: no drain, no redraw.
    if (on == session->isRecording())
        return;
    session->setRecording(on);
    // The timer runs only while recording; link changes and a closed card still drain on their
    // own.
    if (on)
        drainTimer.start();
    else
        drainTimer.stop();
    // Swaps the button's text between Stop and Resume.
    retranslate();
    // Takes in any reports left before the stop, and the first rows after a resume.
    drain();
    timelineView->dataChanged();
}

void RecorderWindow::setLinkUp(bool up)
{
    // Redraws the whole timeline, since a pause may have started or ended, and drains to list the
    // link's row.
    session->setLinkUp(up);
    timelineView->dataChanged();
    drain();
}

// Connected to the page's destroyed signal.
void RecorderWindow::cardClosed()
{
    // The page is being destroyed: its callback is gone, and it must not be
    // touched again.
    page = nullptr;
    session->cardClosed();
    // The timer stops for good and the buttons are disabled; one last drain lists what came before
    // the close.
    drainTimer.stop();
    retranslate();
    drain();
    timelineView->dataChanged();
}

void RecorderWindow::clear()
{
    session->clear();
    // Restarting the model also sets its count of lost reports back to zero, and the markers are
    // removed with the data they pointed at.
    logModel->restart();
    timelineView->dataChanged();
    timelineView->setMarker(0, TimelineWidget::NoMarker);
    timelineView->setMarker(1, TimelineWidget::NoMarker);
    drain();
}

void RecorderWindow::drain()
{
    // Works whether or not the session is recording, so link events and stops reach the views too.
    const RecordingSession::Intake intake = session->drain();
    // Also takes in rows of the link's events, which come without reports.
    const int rowsBefore = logModel->rowCount();
    logModel->update();
    timelineView->setRecordedSpan(session->recordedFrom(), session->recordedTo());
    if (intake.droppedOld)
        timelineView->dataChanged(); // the oldest reports went: the start changed too
    else if (intake.taken > 0)
        timelineView->dataChanged(intake.fromUs);
    // The table follows only when the timeline does, and only when something new came, so a user
    // reading the table is not moved while nothing happens.
    if (timelineView->follow() && (intake.taken > 0 || logModel->rowCount() != rowsBefore))
        logView->scrollToBottom();
    updateStatus();
    // A longer recording doesn't change the line count, but the bar is updated anyway after each
    // drain.
    updateScrollBar();
}

void RecorderWindow::updateStatus()
{
    const bool closedCard = session->isCardClosed();
    const bool linkUp = session->linkUp();
    // A closed card's status leaves out the recording and link states; only the counts remain.
    if (closedCard) {
        labelStatus->setText(tr("%1 | %2 reports | %3 lost")
                                 .arg(tr("Card closed"))
                                 .arg(session->buffer().appended())
                                 .arg(logModel->lostReports()));
    } else {
        labelStatus->setText(tr("%1 | %2 | %3 reports | %4 lost")
                                 .arg(session->isRecording() ? tr("Recording") : tr("Stopped"),
                                      linkUp ? tr("Link up") : tr("Link lost"))
                                 .arg(session->buffer().appended())
                                 .arg(logModel->lostReports()));
    }
    // A new style sheet re-polishes the label: only when it changes.
    const QString style = linkUp && !closedCard ? QString() : QStringLiteral("color: rgb(200, 0, 0);");
    if (labelStatus->styleSheet() != style)
        labelStatus->setStyleSheet(style);
    const quint64 dropped = session->buffer().dropped();
    // Empty until the buffer has dropped at least one report.
    labelBuffer->setText(dropped > 0
                             ? tr("Buffer full: the oldest %1 reports were dropped").arg(dropped)
                             : QString());
}

void RecorderWindow::updateMeasurement()
{
    const auto seconds = [](double us) { return secondsText(us) + QStringLiteral(" s"); };
    const auto at = [&](qint64 t) {
        // Times show relative to the buffer's origin; a marker not set reads as a dash.
        return t == TimelineWidget::NoMarker ? QStringLiteral("-") : seconds(double(t - session->buffer().originUs()));
    };
    QString text = tr("Cursor: %1").arg(timelineView->hasCursor() ? at(timelineView->cursorTime()) : QStringLiteral("-"));
    text += QStringLiteral("    ") + tr("A: %1    B: %2").arg(at(timelineView->marker(0)), at(timelineView->marker(1)));
    if (timelineView->marker(0) != TimelineWidget::NoMarker && timelineView->marker(1) != TimelineWidget::NoMarker) {
        const qint64 delta = timelineView->markerDelta();
        text += QStringLiteral("    ") + tr("B - A: %1").arg(seconds(double(delta)));
        if (delta != 0)
            text += QStringLiteral(" (%1 Hz)").arg(1e6 / std::abs(double(delta)), 0, 'g', 6);
    }
    labelMeasure->setText(text);
    // Between markers only is greyed out while the markers give no span; exportAsked also checks
    // this enabled state.
    checkBetweenMarkers->setEnabled(timelineView->markerDelta() != 0);
}

qint64 RecorderWindow::spanStart(bool betweenMarkers) const
{
    // Takes min and max, so it doesn't matter which marker is A; without a span between markers,
    // the export runs from the session's export start to the end recorded.
    if (betweenMarkers && timelineView->markerDelta() != 0)
        return std::min(timelineView->marker(0), timelineView->marker(1));
    return session->exportFrom();
}

qint64 RecorderWindow::spanEnd(bool betweenMarkers) const
{
    if (betweenMarkers && timelineView->markerDelta() != 0)
        return std::max(timelineView->marker(0), timelineView->marker(1));
    return timelineView->recordedTo();
}

bool RecorderWindow::exportTo(const QString &path, Format format, bool betweenMarkers)
{
    // QSaveFile replaces the target only on commit, so a failed export leaves any earlier file at
    // that path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const qint64 from = spanStart(betweenMarkers);
    const qint64 to = spanEnd(betweenMarkers);
    const ExportOptions options = exportOptions();
    // Both exporters take the same span and options; only the VCD writer gets a name.
    const bool written = format == Format::Vcd ? exportVcd(&file, exportName(), session->buffer(), from, to, options)
                                               : exportCsv(&file, session->buffer(), from, to, options);
    return written && file.commit();
}

ExportOptions RecorderWindow::exportOptions() const
{
    ExportOptions options;
    // With All lines unticked, only the shown lines go out, each by its direction and line number.
    if (!checkAllLines->isChecked()) {
        options.lines = LineSelection::none();
        for (const TraceLine &line : shownLines()) {
            if (line.output)
                options.lines.addOutput(line.line);
            else
                options.lines.addInput(line.line);
        }
    }
    // Written into the files: not translated, so that tools can read them.
    for (const PauseSpan &pause : session->pauses()) {
        options.unknown.append({pause.fromUs, pause.toUs,
                                pause.cause == PauseSpan::Cause::Stopped ? QStringLiteral("stopped")
                                                                         : QStringLiteral("link lost")});
    }
    return options;
}

void RecorderWindow::exportAsked(Format format)
{
    // Drains first so that the export includes the reports still waiting.
    drain();
    if (!checkAllLines->isChecked() && shownLines().isEmpty()) {
        Dialogs::warning(this, tr("Export"), tr("No lines are shown: pick some, or tick All lines."));
        return;
    }
    const bool vcd = format == Format::Vcd;
    QString path = Dialogs::saveFileName(this, vcd ? tr("Export VCD") : tr("Export CSV"),
                                         vcd ? tr("Value change dump (*.vcd)") : tr("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    const QString suffix = vcd ? QStringLiteral(".vcd") : QStringLiteral(".csv");
    // Adds the suffix unless the name already ends with it in any case: "trace" becomes
    // "trace.vcd", while "trace.VCD" stays.
    if (!path.endsWith(suffix, Qt::CaseInsensitive))
        path += suffix;
    // The checkbox counts only while enabled, so a stale tick left from an earlier span between
    // markers is ignored.
    if (!exportTo(path, format, checkBetweenMarkers->isEnabled() && checkBetweenMarkers->isChecked()))
        Dialogs::critical(this, tr("Export failed"), tr("Cannot write %1.").arg(path));
}

void RecorderWindow::retranslate()
{
    setWindowTitle(tr("Recorder - %1").arg(cardName));
    // The button reads Stop while recording and Resume otherwise; both buttons are disabled once
    // the card is closed.
    buttonRecord->setText(session->isRecording() ? tr("Stop") : tr("Resume"));
    buttonRecord->setEnabled(!session->isCardClosed());
    buttonClear->setEnabled(!session->isCardClosed());
    buttonClear->setText(tr("Clear"));
    checkFollow->setText(tr("Follow"));
    buttonFit->setText(tr("Fit"));
    buttonFit->setToolTip(tr("Show the whole recording"));
    buttonExportVcd->setText(tr("Export VCD..."));
    buttonExportVcd->setToolTip(tr("The lines shown, unless All lines is ticked. PulseView 0.4.2 misreads files "
                                   "of more than 56 lines: show fewer (Active shows those that changed)."));
    buttonExportCsv->setText(tr("Export CSV..."));
    checkBetweenMarkers->setText(tr("Between markers only"));
    checkAllLines->setText(tr("All lines"));
    checkAllLines->setToolTip(tr("Export every line of the card, not only the lines shown"));
    labelLines->setText(tr("Lines"));
    buttonAll->setText(tr("All"));
    buttonNone->setText(tr("None"));
    buttonActive->setText(tr("Active"));
    timelineView->setToolTip(tr("Wheel: zoom. Drag: pan. Click: marker A. Right click or Shift+click: marker B."));
    // The status and measurement labels are built from translated text, so they are rebuilt here
    // too.
    logModel->retranslate();
    updateStatus();
    updateMeasurement();
}

void RecorderWindow::changeEvent(QEvent *event)
{
    // LanguageChange arrives when a new translator is installed; the base class still gets the
    // event.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void RecorderWindow::closeEvent(QCloseEvent *event)
{
    // Closing ends the recording; the window deletes itself.
    session->end();
    // closed keeps find from handing out this window while its deletion is pending.
    drainTimer.stop();
    closed = true;
    QWidget::closeEvent(event);
}
