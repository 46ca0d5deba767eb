/*
 * Builds and runs the page of one open card. The constructor fills fields from stored settings,
 * reads card type and firmware, lays out a 4 x 8 grid of input and output LEDs, starts a
 * one-second link poll and registers a library callback. Callbacks arrive on the library's thread.
 * forwardCallback pushes a stamped report to the optional ReportQueue and re-emits
 * Signal_IOChange, whose queued connection runs storeIOChange on the page's thread. There a 16 ms
 * single-shot timer merges bursts into one processIOUpdate redraw. The button slots call the board
 * library directly and save their inputs through KeldaSettings.
 */
#include "boardpanel/panel/keldawidget.h"
#include "ui_keldawidget.h"

#include "boardpanel/common/buildtraits.h"
#include "boardpanel/common/keldasettings.h"
#include "platform/api/boarderrortext.h"
#include "platform/api/cardkind.h"
#include "platform/api/keldaboard.h"
#include "boardpanel/panel/ledbutton.h"
#include "boardpanel/panel/ledwidget.h"
#include "shared/dialogs/dialogs.h"
#include "shared/recording/reportqueue.h"

#include <QEvent>

#include <atomic>

namespace {

// One group and one grid both hold 32 lines, 4 rows of 8; a group number times this plus an LED id
// gives the card's line number.
constexpr int ledsPerGrid = 32;
// Lowest firmware whose pulse generator is enabled when the build sets pulserNeedsFirmware.
constexpr int firstPulserFirmware = 11;

// Kept in an atomic because forwardCallback reads it on the library thread while tests may swap it
// from another thread.
std::atomic<KELDAWidget::ReportClock> reportClock{&hostMonotonicUs};

} // namespace

KELDAWidget::KELDAWidget(int comno, QWidget *parent)
    : QWidget(parent), ui(new Ui::KELDAWidget), cardNo(comno)
{
    // setupUi must come before anything touches ui's widgets, and loadSettings needs the line
    // edits it creates.
    ui->setupUi(this);
    loadSettings();
    showConnected(false);

    ui->pushButtonCycleOutput->setText(tr("Start"));
    // OnOff is 0 when stopped and 1 when running; the cycle button slot and refreshTexts read it
    // to know the test's state.
    ui->pushButtonCycleOutput->setProperty("OnOff", 0);

    ui->labelJD->hide();
    ui->labelBS->hide();
    ui->comboBoxJD->hide();
    ui->comboBoxBS->hide();
    // The JD index 0..2 selects one of three unit codes in onOutputLedClicked; the BS index 0..8
    // becomes a count of 1..9.
    ui->comboBoxJD->addItems({QStringLiteral("0.1s"), QStringLiteral("0.5s"), QStringLiteral("1.0s")});
    for (int multiple = 1; multiple <= 9; ++multiple)
        ui->comboBoxBS->addItem(QStringLiteral("x%1").arg(multiple));
    ui->comboBoxJD->setCurrentIndex(0);
    ui->comboBoxBS->setCurrentIndex(0);

    // storeIOChange starts this once per burst, so all callbacks within 16 ms cause a single
    // redraw.
    updateTimer.setSingleShot(true);
    updateTimer.setInterval(16);
    connect(&updateTimer, &QTimer::timeout, this, &KELDAWidget::processIOUpdate);

    // Connected before the callback is registered, so the first report is not lost.
    connect(this, &KELDAWidget::Signal_IOChange, this, &KELDAWidget::storeIOChange, Qt::QueuedConnection);
    iolb_board_setcallback(static_cast<unsigned short>(cardNo), &KELDAWidget::forwardCallback, this);

    unsigned char firmware = 0;
    unsigned char type = 0;
    // A return of 0 means success. On failure typeCode stays 0 and firmware is forced to 0, so
    // setupPulser treats the card as having old firmware.
    if (iolb_board_getboardinfo(static_cast<unsigned short>(cardNo), &firmware, &type) == 0) {
        typeCode = type;
        const CardKind *kind = findCardKind(typeCode);
        ui->lineEditCardType->setText(kind ? QString::fromLatin1(kind->name) : tr("Unknown"));
        ui->lineEditFirmwareVer->setText(QString::number(firmware));
    } else {
        firmware = 0;
        ui->lineEditCardType->setText(tr("Unknown"));
        ui->lineEditFirmwareVer->setText(tr("Unknown"));
    }
    setupPulser(firmware);

    // Only cards with more than 32 inputs may choose a group other than 0.
    const bool manyGroups = inputCount() > ledsPerGrid;
    ui->labelGroupNo->setEnabled(manyGroups);
    ui->comboBoxGroupNo->setEnabled(manyGroups);
    // Rounds up: for example, 48 inputs give (48 + 31) / 32 = 2 groups, numbered 0 and 1.
    const int groups = (inputCount() + ledsPerGrid - 1) / ledsPerGrid;
    for (int group = 0; group < groups; ++group)
        ui->comboBoxGroupNo->addItem(QString::number(group));
    ui->comboBoxGroupNo->setCurrentIndex(0);

    inputLeds.resize(ledsPerGrid);
    outputLeds.resize(ledsPerGrid);
    // Loops by column but numbers by row, so ids run left to right: row 1, column 0 is id 8.
    for (int column = 0; column < 8; ++column) {
        for (int row = 0; row < 4; ++row) {
            const int id = row * 8 + column;
            auto *input = new LedWidget(false, id, ui->gridLayoutWidget);
            ui->gridLayoutInput->addWidget(input, row, column);
            // LEDs past the card's line count stay hidden, and showWords never sets them.
            input->setVisible(id < inputCount());
            inputLeds[id] = input;

            auto *output = new LedWidget(true, id, ui->gridLayoutWidget_2);
            ui->gridLayoutOutput->addWidget(output, row, column);
            output->setVisible(id < outputCount());
            // Only output LEDs are clickable and connected; their clicks drive the card's outputs.
            connect(output, &LedWidget::on_click, this, &KELDAWidget::onOutputLedClicked);
            outputLeds[id] = output;
        }
    }

    connectionTimer = new QTimer(this);
    connect(connectionTimer, &QTimer::timeout, this, &KELDAWidget::pollConnection);
    connectionTimer->start(1000);

    cycleTimer = new QTimer(this);
    connect(cycleTimer, &QTimer::timeout, this, &KELDAWidget::cycleTick);

    // Gives the LEDs a first picture of group 0 before any callback arrives.
    readPorts(0);

    unsigned char frame = 0;
    // The result is not checked; frame starts at 0, so 0 is shown if nothing is written.
    iolb_board_getcurframeno(static_cast<unsigned short>(cardNo), &frame);
    framenum = frame;
    ui->lineEditFrameNo->setText(QString::number(framenum));

    refreshTexts();
    // Polls once now so the indicator does not wait a second for the first timer tick.
    pollConnection();
}

KELDAWidget::~KELDAWidget()
{
    // The callback is cleared before closing because its user data is this page, which would
    // dangle after destruction.
    iolb_board_setcallback(static_cast<unsigned short>(cardNo), nullptr, nullptr);
    iolb_board_close(static_cast<unsigned short>(cardNo));
}

void KELDAWidget::setReportQueue(std::shared_ptr<ReportQueue> queue)
{
    // Pairs with the atomic_load in forwardCallback, so the library thread never sees a
    // half-replaced shared_ptr.
    std::atomic_store(&reportQueue, std::move(queue));
}

qint64 KELDAWidget::reportTimeUs()
{
    return reportClock.load()();
}

void KELDAWidget::setReportClock(ReportClock clock)
{
    // A null clock falls back to hostMonotonicUs, so reportTimeUs never calls through null.
    reportClock.store(clock ? clock : &hostMonotonicUs);
}

int KELDAWidget::inputCount() const
{
    const CardKind *kind = findCardKind(typeCode);
    // An unknown type code is treated as 32 lines, exactly one grid.
    return kind ? kind->inputs : 32;
}

int KELDAWidget::outputCount() const
{
    const CardKind *kind = findCardKind(typeCode);
    return kind ? kind->outputs : 32;
}

void KELDAWidget::forwardCallback(void *user, unsigned int comno, unsigned int group, unsigned int inputstatus,
                                  unsigned int outputstatus, unsigned int inputstatus_last,
                                  unsigned int outputstatus_last, unsigned int framenum)
{
    // Library thread: touch nothing of the page, only hand the values over.
    auto *page = static_cast<KELDAWidget *>(user);
    if (!page)
        return;
    if (const std::shared_ptr<ReportQueue> queue = std::atomic_load(&page->reportQueue)) {
        queue->push(makeCardReport(reportTimeUs(), framenum, group, inputstatus, outputstatus));
    }
    // The queued connection copies the arguments into the page's thread. framenum is narrowed to
    // uchar, so frame numbers shown wrap at 256.
    emit page->Signal_IOChange(static_cast<ushort>(comno), static_cast<ushort>(group), inputstatus, outputstatus,
                               inputstatus_last, outputstatus_last, static_cast<uchar>(framenum));
}

// Only the latest words are kept: callbacks before the timer fires overwrite each other, and the
// group of the report is not used.
void KELDAWidget::storeIOChange(ushort, ushort, uint inputs, uint outputs, uint, uint, uchar frame)
{
    inputstatus = inputs;
    outputstatus = outputs;
    framenum = frame;
    // A redraw is already scheduled. Restarting the timer here would postpone it for as long as
    // callbacks keep coming.
    if (updatePending)
        return;
    updatePending = true;
    updateTimer.start();
}

void KELDAWidget::processIOUpdate()
{
    // Cleared first so that a callback handled after this point schedules a new redraw.
    updatePending = false;
    ui->lineEditFrameNo->setText(QString::number(framenum));
    showWords(inputstatus, outputstatus);
}

void KELDAWidget::loadSettings()
{
    const QString group = KeldaSettings::cardGroup(cardNo);
    // Pairs each settings key with its line edit; a key absent from the file leaves the form's
    // default text.
    const struct
    {
        const char *key;
        QLineEdit *field;
    } fields[] = {
        {"pulser_nBit", ui->lineEditPulserComno},
        {"pulser_dwCount", ui->lineEditPulserCount},
        {"pulser_dwTimePositive", ui->lineEditPulserPosTime},
        {"pulser_dwTimeNegative", ui->lineEditPulserNegTime},
        {"pulser_dwTimeFirst", ui->lineEditPulserPreTime},
        {"cycleoutput_nSpanTime", ui->lineEditSpanTime},
    };
    for (const auto &entry : fields) {
        const QVariant stored = KeldaSettings::value(group, QLatin1String(entry.key));
        if (stored.isValid())
            entry.field->setText(stored.toString());
    }
    // A value that was never stored means unchecked.
    ui->checkBoxPulserPN->setChecked(KeldaSettings::value(group, QStringLiteral("pulser_bPositive"), false).toBool());
}

void KELDAWidget::setupPulser(int firmware)
{
    const BuildTraits &build = buildTraits();
    // A build may rename the group box; the title is a source text, translated here and again in
    // refreshTexts.
    if (build.pulserTitle)
        ui->groupBoxPulser->setTitle(tr(build.pulserTitle));
    // The pulser stays usable if the build needs no particular firmware or the card has 11 or
    // later. For example, firmware 10 on such a build shows the note and disables all eight
    // controls.
    if (!build.pulserNeedsFirmware || firmware >= firstPulserFirmware) {
        ui->label_Pusler_Note->hide();
        return;
    }
    ui->label_Pusler_Note->show();
    const QList<QWidget *> controls = {ui->pushButtonPulserStart, ui->pushButtonPulserStop,
                                       ui->lineEditPulserComno, ui->checkBoxPulserPN,
                                       ui->lineEditPulserCount, ui->lineEditPulserPosTime,
                                       ui->lineEditPulserNegTime, ui->lineEditPulserPreTime};
    for (QWidget *control : controls)
        control->setEnabled(false);
}

void KELDAWidget::readPorts(int group)
{
    const auto card = static_cast<unsigned short>(cardNo);
    const auto groupNo = static_cast<unsigned short>(group);
    // Each word holds the 32 lines of the given group, with bit i for line i of that group.
    const quint32 inputs = iolb_read_inport(card, groupNo);
    const quint32 outputs = iolb_read_outport(card, groupNo);
    showWords(inputs, outputs);
}

void KELDAWidget::showWords(quint32 inputs, quint32 outputs)
{
    // Capped at 32 because the grid has only 32 LEDs; bits past the card's line count are not
    // drawn.
    const int shownInputs = qMin(inputCount(), ledsPerGrid);
    for (int i = 0; i < shownInputs; ++i)
        inputLeds[i]->setState((inputs >> i) & 1u);
    const int shownOutputs = qMin(outputCount(), ledsPerGrid);
    for (int i = 0; i < shownOutputs; ++i)
        outputLeds[i]->setState((outputs >> i) & 1u);
}

void KELDAWidget::on_comboBoxGroupNo_currentIndexChanged(int index)
{
    // While the constructor fills the combo box the page is not yet visible, so no reads happen
    // then; the constructor reads group 0 itself.
    if (isVisible())
        readPorts(index);
}

void KELDAWidget::showConnected(bool connected)
{
    // changed must be computed before connectedShown is overwritten. Text and style are always
    // rewritten, which refreshTexts relies on, but linkChanged fires only on a real transition.
    const bool changed = connected != connectedShown;
    connectedShown = connected;
    ui->labelIsConnectedTxt->setText(connected ? tr("Connected") : tr("Disconnected"));
    ui->labelIsConnected->setStyleSheet(QString::fromLatin1(connected ? LedButton::onStyle : LedButton::offStyle));
    if (changed)
        emit linkChanged(connected);
}

void KELDAWidget::pollConnection()
{
    // A new style sheet re-polishes the label: only when the state changed.
    const bool connected = iolb_board_isconnected(static_cast<unsigned short>(cardNo)) != 0;
    if (connected != connectedShown)
        showConnected(connected);
}

void KELDAWidget::onOutputLedClicked(int nID, bool bChecked)
{
    const auto card = static_cast<unsigned short>(cardNo);
    const int group = ui->comboBoxGroupNo->currentText().toInt();
    const int line = group * ledsPerGrid + nID;
    if (line != 0 || !ui->checkBoxIO0Delay->isChecked()) {
        iolb_write_outbit(card, static_cast<unsigned short>(line), bChecked ? 1 : 0);
        return;
    }
    if (bChecked) {
        // One code per JD choice, in combo order; an index out of range falls back to the first
        // code.
        static const unsigned char units[] = {18, 19, 20};
        const int unitIndex = ui->comboBoxJD->currentIndex();
        const unsigned char secondevery = (unitIndex >= 0 && unitIndex < 3) ? units[unitIndex] : 18;
        const auto count = static_cast<unsigned char>(ui->comboBoxBS->currentIndex() + 1);
        iolb_write_delayOff(card, secondevery, count);
        delayOffActive = true;
        return;
    }
    delayOffActive = false;
    if (iolb_write_outbit(card, 0, 0) == 0)
        outputLeds[0]->setState(false);
}

void KELDAWidget::on_checkBoxIO0Delay_clicked(bool checked)
{
    ui->labelJD->setVisible(checked);
    ui->comboBoxJD->setVisible(checked);
    ui->labelBS->setVisible(checked);
    ui->comboBoxBS->setVisible(checked);
    // Hiding the delay controls while a delayed switch-off is pending forces output 0 off at once.
    if (!checked && delayOffActive)
        iolb_write_outbit(static_cast<unsigned short>(cardNo), 0, 0);
}

void KELDAWidget::on_pushButtonCycleOutput_clicked()
{
    QPushButton *button = ui->pushButtonCycleOutput;
    // OnOff 1 means the test is running, so this click stops it; the counters and fields keep
    // their last values.
    if (button->property("OnOff").toInt() != 0) {
        button->setText(tr("Start"));
        button->setProperty("OnOff", 0);
        cycleTimer->stop();
        return;
    }
    button->setText(tr("Stop"));
    button->setProperty("OnOff", 1);
    cycleTotal = 0;
    cycleFailed = 0;
    ui->lineEditFailCount->setText(QStringLiteral("0"));
    ui->lineEditTotalCount->setText(QStringLiteral("0"));
    ui->lineEditAvgUseTime->clear();
    cycleIndex = 0;
    // QTimer refuses negative intervals and would never tick.
    const int interval = qMax(0, ui->lineEditSpanTime->text().toInt());
    cycleTimer->start(interval);
    cycleClock.start();
    // The clamped interval is the value saved, so a negative entry is stored as 0.
    KeldaSettings::setValue(KeldaSettings::cardGroup(cardNo), QStringLiteral("cycleoutput_nSpanTime"), interval);
}

void KELDAWidget::cycleTick()
{
    const auto card = static_cast<unsigned short>(cardNo);
    const auto line = static_cast<unsigned short>(cycleIndex);
    const bool wasOn = iolb_read_outbit(card, line) != 0;
    // A non-zero return counts as a failure, and the tick still counts toward the total.
    if (iolb_write_outbit(card, line, wasOn ? 0 : 1) != 0) {
        ++cycleFailed;
        ui->lineEditFailCount->setText(QString::number(cycleFailed));
    }
    ++cycleTotal;
    ui->lineEditTotalCount->setText(QString::number(cycleTotal));
    if (++cycleIndex >= outputCount())
        cycleIndex = 0;
    // The average covers the whole run since cycleClock started, across all lines.
    ui->lineEditAvgUseTime->setText(QString::number(cycleAverage(cycleClock.elapsed(), cycleTotal)));
}

qint64 KELDAWidget::cycleAverage(qint64 elapsedMs, int toggles)
{
    // Zero toggles give 0 instead of a division by zero; 1000 ms over 3 toggles gives 333.
    return toggles > 0 ? elapsedMs / toggles : 0;
}

void KELDAWidget::on_pushButtonPulserStart_clicked()
{
    const auto card = static_cast<unsigned short>(cardNo);
    const int port = ui->lineEditPulserComno->text().toInt();
    unsigned char busy = 0;
    // The busy check comes first, so an occupied port is reported and left as it is.
    int status = iolb_board_pulser_isbusy(card, static_cast<unsigned short>(port), &busy);
    if (status != 0) {
        Dialogs::critical(nullptr, tr("Operation failed"), boardErrorText(status));
        return;
    }
    if (busy != 0) {
        Dialogs::critical(nullptr, tr("Error"), tr("The pulse generator on the output port [%1] of the current card is busy. "
                                                   "Please wait for it to finish before proceeding!")
                                                    .arg(port));
        return;
    }
    const bool positive = ui->checkBoxPulserPN->isChecked();
    // Truncated to 16 bits: 70000 becomes 70000 & 0xFFFF = 4464, and text that is not a number
    // gives 0.
    auto field16 = [](const QLineEdit *field) { return static_cast<quint16>(field->text().toUInt() & 0xFFFFu); };
    const quint16 count = field16(ui->lineEditPulserCount);
    const quint16 timePositive = field16(ui->lineEditPulserPosTime);
    const quint16 timeNegative = field16(ui->lineEditPulserNegTime);
    const quint16 timeFirst = field16(ui->lineEditPulserPreTime);

    // Saved before the pulse starts, so the entries persist even if the library then reports an
    // error.
    KeldaSettings::setValues(KeldaSettings::cardGroup(cardNo),
                             {{QStringLiteral("pulser_nBit"), port},
                              {QStringLiteral("pulser_nBoardNo"), positive},
                              {QStringLiteral("pulser_bPositive"), positive},
                              {QStringLiteral("pulser_dwCount"), int(count)},
                              {QStringLiteral("pulser_dwTimePositive"), int(timePositive)},
                              {QStringLiteral("pulser_dwTimeNegative"), int(timeNegative)},
                              {QStringLiteral("pulser_dwTimeFirst"), int(timeFirst)}});

    status = iolb_board_pulser_pulse(card, static_cast<unsigned short>(port), positive ? 1 : 0, count,
                                     timePositive, timeNegative, timeFirst);
    if (status != 0)
        Dialogs::critical(nullptr, tr("Operation failed"), boardErrorText(status));
}

void KELDAWidget::on_pushButtonPulserStop_clicked()
{
    const int port = ui->lineEditPulserComno->text().toInt();
    iolb_board_pulser_terminate(static_cast<unsigned short>(cardNo), static_cast<unsigned short>(port));
}

void KELDAWidget::changeEvent(QEvent *event)
{
    // LanguageChange is delivered when the installed translators change; the base handler still
    // runs afterwards.
    if (event->type() == QEvent::LanguageChange)
        refreshTexts();
    QWidget::changeEvent(event);
}

void KELDAWidget::refreshTexts()
{
    // The form's translation would also reset what the user entered and the
    // statistics; those stay as they are.
    const QList<QLineEdit *> edits = findChildren<QLineEdit *>();
    QStringList contents;
    for (const QLineEdit *edit : edits)
        contents << edit->text();
    ui->retranslateUi(this);
    for (int i = 0; i < edits.size(); ++i)
        edits[i]->setText(contents[i]);

    ui->pushButtonCycleOutput->setText(ui->pushButtonCycleOutput->property("OnOff").toInt() == 1 ? tr("Stop")
                                                                                                 : tr("Start"));
    // The form's translation reset the connection text.
    showConnected(iolb_board_isconnected(static_cast<unsigned short>(cardNo)) != 0);
    // Repeats the title override of setupPulser, because retranslateUi put back the form's own
    // title.
    if (const char *title = buildTraits().pulserTitle)
        ui->groupBoxPulser->setTitle(tr(title));
}
