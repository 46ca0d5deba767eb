/*
 * Runs the simulated card's window. Opening binds the TCP server to the chosen address and port
 * and starts the responder and the engine; closing stops them. Input levels sit in atomics that
 * the user sets by clicking LEDs or through a cycle timer, and the engine reads them from its own
 * thread via inputLevel. Output levels arrive through setOutputLevel. Both paths only raise a
 * dirty flag, and a 16 ms timer repaints the LEDs of the group chosen in the combo box.
 */
#include "boardsim/ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "boardsim/mcu/mcu.h"
#include "boardsim/net/mcudevice.h"
#include "boardsim/net/tcpserver.h"
#include "boardsim/ui/aboutdialog.h"
#include "boardsim/ui/boardsimimages.h"
#include "boardsim/ui/ledlabel.h"
#include "shared/dialogs/dialogs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QGridLayout>
#include <QHostAddress>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QTimer>
#include <QTranslator>

namespace {

// A dynamic property on the Open button records whether the board is open; isOpened reads it back.
const char OpenedProperty[] = "opened";
const QString AppTitle = QStringLiteral("BoardSim_Network");
const QString AppIcon = QStringLiteral(":/image/BoardSim.ico");

// Parses decimal text and returns 0 for empty or non-numeric input, so "12a" gives 0 rather than
// an error.
unsigned toUnsigned(const QString &text)
{
    bool ok = false;
    const unsigned value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

MainWindow::MainWindow(QWidget *parent, quint16 responderPort, const QString &translationDir)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
    , settings(QStringLiteral("Tarnwell"), QStringLiteral("BoardSim_Network"))
    , translationDir(translationDir)
{
    initBoardSimImages();
    translator = new QTranslator(this);
    ui->setupUi(this);

    // The level arrays are zeroed here, before the engine or any LED reads them.
    clearStates();
    cyclePosition.fill(0);

    const QStringList addresses = localIPv4Addresses();
    ui->comboBoxCOM->addItems(addresses);
    ui->comboBoxLan->addItem(tr("English"));
    ui->comboBoxLan->addItem(tr("Chinese"));
    ui->comboBoxIOGroup->addItem(QStringLiteral("0"));

    tcpServer = new TcpServer(this);
    responder = std::make_unique<MCUDevice>(generateMacAddress(), addresses.first(),
                                            QStringLiteral("255.255.255.0"),
                                            QStringLiteral("255.255.255.0"), responderPort, nullptr);

    refreshTimer = new QTimer(this);
    // LED repaints are batched: at 16 ms there are at most about 62 per second, however often the
    // levels change.
    refreshTimer->setInterval(16);
    connect(refreshTimer, &QTimer::timeout, this, &MainWindow::refreshLeds);
    refreshTimer->start();

    MCU *mcu = MCU::instance();
    connect(tcpServer, &TcpServer::dataReceived, mcu, &MCU::ReciveData);
    // Reading from clients pauses while the engine holds more than ReceiveBacklogLimit unconsumed
    // bytes.
    tcpServer->setReceiveBacklog(&MCU::receiveBacklog, MCU::ReceiveBacklogLimit);
    connect(mcu, &MCU::SetOutBitLevel, this, &MainWindow::setOutputLevel);
    // A direct connection runs inputLevel in the emitting engine thread and hands its return value
    // back to the emitter; this is why inputStates are atomics.
    connect(mcu, &MCU::GetInBitLevel, this, &MainWindow::inputLevel, Qt::DirectConnection);
    // The engine reuses its reply buffer for the next reply, so the bytes are
    // copied in the engine thread as SendBuf is emitted; only the copy crosses
    // to this thread.
    mcu->forwardReplies(this, [this](const QByteArray &reply) { tcpServer->sendToClients(reply); });

    // Switching the shown group restyles the cycle button and repaints both LED grids for the new
    // group.
    connect(ui->comboBoxIOGroup, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        updateCycleButtonStyle();
        updateInputLeds();
        updateOutputLeds();
    });

    legendOff = new LEDLabel(ui->centralwidget);
    legendOff->setClickable(false);
    legendOff->setText(tr("No signal"));
    legendOn = new LEDLabel(ui->centralwidget);
    legendOn->setClickable(false);
    legendOn->setState(true);
    legendOn->setText(tr("Signal"));
    ui->verticalLayoutLegend->addWidget(legendOff);
    ui->verticalLayoutLegend->addWidget(legendOn);

    const auto makeGrid = [](QWidget *box, QList<LEDLabel *> &leds, bool clickable) {
        auto *grid = new QGridLayout(box);
        grid->setSpacing(5);
        grid->setContentsMargins(5, 5, 5, 5);
        for (int n = 0; n < LineCount; ++n) {
            auto *led = new LEDLabel(box);
            led->setClickable(clickable);
            led->setText(QStringLiteral("%1").arg(n));
            grid->addWidget(led, n / 8, n % 8);
            leds.append(led);
        }
    };
    makeGrid(ui->groupBoxInput, inputLeds, true);
    for (int n = 0; n < LineCount; ++n) {
        // LEDLabel toggles itself before emitting clicked, so the stored level mirrors the lamp.
        connect(inputLeds.at(n), &LEDLabel::clicked, this, [this, n](bool currentState) {
            const int group = currentGroup();
            if (group < GroupCount)
                inputStates[group][n].store(currentState ? 1 : 0, std::memory_order_relaxed);
        });
    }
    makeGrid(ui->groupBoxOutput, outputLeds, false);

    showAction = new QAction(QIcon(QStringLiteral(":/image/display.bmp")), tr("Show"), this);
    aboutAction = new QAction(QIcon(QStringLiteral(":/image/tanhao.bmp")), tr("About"), this);
    quitAction = new QAction(QIcon(QStringLiteral(":/image/shutdown.bmp")), tr("Quit"), this);
    connect(showAction, &QAction::triggered, this, &QWidget::showNormal);
    connect(aboutAction, &QAction::triggered, this, &MainWindow::showAbout);
    connect(quitAction, &QAction::triggered, this, [] { Dialogs::quitApplication(); });

    trayMenu = new QMenu(this);
    trayMenu->addAction(showAction);
    trayMenu->addAction(aboutAction);
    trayMenu->addAction(quitAction);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(AppIcon));
    trayIcon->setToolTip(AppTitle);
    trayIcon->setContextMenu(trayMenu);

    trayIcons = {QIcon(QStringLiteral(":/image/icoI.ico")), QIcon(QStringLiteral(":/image/icoO.ico"))};
    blinkTimer = new QTimer(this);
    blinkTimer->setInterval(500);
    // Alternates between the two icons: the index goes 0, 1, 0, and so on, via (index + 1) % 2.
    connect(blinkTimer, &QTimer::timeout, this, [this] {
        trayIcon->setIcon(trayIcons.at(trayIconIndex));
        trayIconIndex = (trayIconIndex + 1) % trayIcons.size();
    });

    cycleTimer[0] = new QTimer(this);
    connect(cycleTimer[0], &QTimer::timeout, this, [this] { cycleStep(0); });

    updateTitle();
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    trayIcon->show();
    // This runs last because loadLanguage retranslates widgets and actions created above.
    restoreLanguage();

    // The window starts closed: address and port are editable, while cycling and group choice are
    // disabled.
    setOpenedControls(false);
}

MainWindow::~MainWindow()
{
    // The engine thread calls inputLevel directly; it must be gone before
    // any part of this window is.
    tcpServer->stop();
    MCU::instance()->stop();
    responder.reset();
}

QStringList MainWindow::localIPv4Addresses()
{
    // The loopback address is filtered out of the list and appended once at the end.
    const QHostAddress loopback(QHostAddress::LocalHost);
    QStringList result;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address != loopback)
            result.append(address.toString());
    }
    result.append(loopback.toString());
    return result;
}

bool MainWindow::isOpened() const
{
    // An unset property reads as an invalid QVariant, whose toBool is false, so a fresh window
    // counts as closed.
    return ui->pushButtonOpen->property(OpenedProperty).toBool();
}

void MainWindow::on_pushButtonOpen_clicked()
{
    if (isOpened())
        closeBoard();
    else
        openBoard();
}

void MainWindow::openBoard()
{
    const QString address = ui->comboBoxCOM->currentText();
    // Wider numbers wrap, as the server takes a 16-bit port.
    const auto port = static_cast<quint16>(toUnsigned(ui->lineEditPort->text()));
    // On failure nothing is marked open and the controls stay as they were; only the title is
    // refreshed.
    if (!tcpServer->start(address, port, 30)) {
        updateTitle();
        return;
    }
    // The board is marked open only after the server is listening, so isOpened never reports a
    // board whose server failed.
    ui->pushButtonOpen->setProperty(OpenedProperty, true);

    // Set on every open, so that a later change to the responder's configuration refreshes the
    // title.
    responder->onConfigChanged = [this](const QString &) { updateTitle(); };
    responder->start(address);

    // Levels are cleared before the engine starts, so it never reads inputs left from a previous
    // session.
    clearStates();
    updateCycleButtonStyle();
    updateInputLeds();
    updateOutputLeds();

    MCU::instance()->start();
    blinkTimer->start(500);

    ui->pushButtonOpen->setText(tr("Close"));
    setOpenedControls(true);
    updateTitle();
}

void MainWindow::closeBoard()
{
    // Stopping runs opposite to opening: server and engine first, then blinking, the responder and
    // the cycle timers. Levels are not cleared, so the LEDs keep their last state until the next
    // open.
    tcpServer->stop();
    MCU::instance()->stop();

    blinkTimer->stop();
    trayIcon->setIcon(QIcon(AppIcon));

    ui->pushButtonOpen->setProperty(OpenedProperty, false);
    responder->stop();

    for (QTimer *timer : cycleTimer)
        timer->stop();
    updateCycleButtonStyle();

    ui->pushButtonOpen->setText(tr("Open"));
    setOpenedControls(false);
    updateTitle();
}

void MainWindow::on_pushButtonCycleInput_clicked()
{
    const int group = currentGroup();
    if (group >= GroupCount)
        return;
    // One click starts cycling the shown group and the next click stops it. The interval comes
    // from the field and is 0 if the field is not a number.
    QTimer *timer = cycleTimer[group];
    if (!timer->isActive())
        timer->start(static_cast<int>(toUnsigned(ui->lineEditTimerInterval->text())));
    else
        timer->stop();
    updateCycleButtonStyle();
}

void MainWindow::cycleStep(int group)
{
    std::atomic<std::uint8_t> &state = inputStates[group][cyclePosition[group]];
    state.store(state.load(std::memory_order_relaxed) ? 0 : 1, std::memory_order_relaxed);
    // Only a flip in the shown group needs a repaint; flips in other groups are stored without
    // touching the LEDs.
    if (group == currentGroup())
        inputsDirty = true;
    cyclePosition[group] = (cyclePosition[group] + 1) % LineCount;
}

void MainWindow::refreshLeds()
{
    // Each flag causes at most one repaint per tick, however many changes set it.
    if (inputsDirty) {
        inputsDirty = false;
        updateInputLeds();
    }
    if (outputsDirty) {
        outputsDirty = false;
        updateOutputLeds();
    }
}

void MainWindow::updateInputLeds()
{
    const int group = currentGroup();
    // A group number at or past GroupCount leaves the LEDs unchanged.
    if (group >= GroupCount)
        return;
    for (int n = 0; n < LineCount; ++n)
        inputLeds.at(n)->setState(inputStates[group][n].load(std::memory_order_relaxed) != 0);
}

void MainWindow::updateOutputLeds()
{
    const int group = currentGroup();
    if (group >= GroupCount)
        return;
    for (int n = 0; n < LineCount; ++n)
        outputLeds.at(n)->setState(outputStates[group][n] != 0);
}

void MainWindow::updateCycleButtonStyle()
{
    const int group = currentGroup();
    // The button is red while the shown group's timer runs; an empty sheet restores the default
    // look.
    const bool running = group < GroupCount && cycleTimer[group]->isActive();
    ui->pushButtonCycleInput->setStyleSheet(running ? QStringLiteral("background-color: rgb(255, 0, 0);")
                                                    : QString());
}

void MainWindow::setOpenedControls(bool opened)
{
    ui->comboBoxCOM->setEnabled(!opened);
    ui->lineEditPort->setEnabled(!opened);
    ui->lineEditTimerInterval->setEnabled(opened);
    ui->pushButtonCycleInput->setEnabled(opened);
    ui->comboBoxIOGroup->setEnabled(opened);
}

int MainWindow::currentGroup() const
{
    // Non-numeric text gives group 0.
    return static_cast<int>(toUnsigned(ui->comboBoxIOGroup->currentText()));
}

void MainWindow::clearStates()
{
    for (auto &group : inputStates) {
        for (auto &line : group)
            line.store(0, std::memory_order_relaxed);
    }
    for (auto &group : outputStates)
        group.fill(0);
}

// An out-of-range group or line reads as low instead of indexing past the arrays.
bool MainWindow::inputLevel(uchar group, uchar nBit) const
{
    if (group >= GroupCount || nBit >= LineCount)
        return false;
    return inputStates[group][nBit].load(std::memory_order_relaxed) != 0;
}

void MainWindow::setOutputLevel(uchar group, uchar nBit, bool bH)
{
    // A client may name any group and line; this card has one group of 32.
    if (group >= GroupCount || nBit >= LineCount)
        return;
    // The level is stored inverted: a high level stores 0 and darkens the LED, and a low level
    // stores 1 and lights it.
    outputStates[group][nBit] = bH ? 0 : 1;
    if (group == currentGroup())
        outputsDirty = true;
}

void MainWindow::updateTitle()
{
    QString title = AppTitle;
    if (responder->isRunning()) {
        // A '\r' separates the tooltip's lines.
        title += QStringLiteral("\r  MAC:") + responder->macAddress();
        title += QStringLiteral("\r  IP:") + responder->ipAddress();
        title += QStringLiteral("\r  GW:") + responder->gateway();
    }
    trayIcon->setToolTip(title);
    // remove changes title in place after setToolTip has taken its value, so only the window title
    // loses the separators.
    setWindowTitle(title.remove(QLatin1Char('\r')));
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a single click or a double click toggles visibility; other activations are left to the
    // tray menu.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return;
    if (isVisible())
        hideWindow();
    else
        showWindow();
}

void MainWindow::showWindow()
{
    show();
    raise();
    activateWindow();
}

void MainWindow::hideWindow()
{
    hide();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Without a tray to show the icon in, a hidden window could never be
    // brought back: close normally then.
    if (!trayIcon->isVisible() || !Dialogs::systemTrayAvailable()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // No is the default, so Enter hides the window to the tray. Yes quits, No hides the window and
    // ignores the close, and Cancel ignores the close and keeps the window visible.
    const QMessageBox::StandardButton answer = Dialogs::question(
        this, AppTitle,
        tr("Do you want to exit the application (YES) or keep it running in the background (NO)?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        Dialogs::quitApplication();
        event->accept();
    } else if (answer == QMessageBox::No) {
        hide();
        event->ignore();
        trayIcon->showMessage(AppTitle, tr("Application is still running in the background."),
                              QSystemTrayIcon::Information, 2000);
    } else {
        event->ignore();
    }
}

void MainWindow::showAbout()
{
    // The dialog is modal and lives on the stack, so it is gone once exec returns.
    AboutDialog dialog(this);
    // Closing the dialog while the window sits in the tray must not end the program.
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.exec();
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslateExtras();
    QMainWindow::changeEvent(event);
}

// Covers the texts set in code, which retranslateUi does not reach.
void MainWindow::retranslateExtras()
{
    legendOff->setText(tr("No signal"));
    legendOn->setText(tr("Signal"));
    ui->comboBoxLan->setItemText(0, tr("English"));
    ui->comboBoxLan->setItemText(1, tr("Chinese"));
    showAction->setText(tr("Show"));
    aboutAction->setText(tr("About"));
    quitAction->setText(tr("Quit"));
    setWindowTitle(AppTitle);
}

void MainWindow::loadLanguage(int language)
{
    // The old translator is removed first, so if the new file fails to load, the texts fall back
    // to the source strings.
    QCoreApplication::removeTranslator(translator);
    const QString dir = translationDir.isEmpty() ? QCoreApplication::applicationDirPath() : translationDir;
    // Index 0 picks BoardSim_en.qm; any other value picks BoardSim_CN.qm.
    const QString file = dir + QDir::separator()
                         + (language == 0 ? QStringLiteral("BoardSim_en.qm") : QStringLiteral("BoardSim_CN.qm"));
    if (translator->load(file))
        QCoreApplication::installTranslator(translator);

    // The form's own texts come back with the source values: keep what the
    // user typed and what the button means now.
    const QString port = ui->lineEditPort->text();
    const QString interval = ui->lineEditTimerInterval->text();
    ui->retranslateUi(this);
    ui->lineEditPort->setText(port);
    ui->lineEditTimerInterval->setText(interval);
    // The button text follows the open state, not the form's default.
    ui->pushButtonOpen->setText(isOpened() ? tr("Close") : tr("Open"));
    setWindowTitle(AppTitle);
}

void MainWindow::restoreLanguage()
{
    // The stored value is the combo index; a missing key means this is the first run.
    const QVariant stored = settings.value(QStringLiteral("language"));
    int index = 0;
    if (!stored.isValid()) {
        // The default locale is the system's unless a test sets another.
        if (QLocale().language() == QLocale::Chinese) {
            loadLanguage(1);
            index = 1;
        }
        // The choice is stored on the first run, so later starts skip the locale check.
        settings.setValue(QStringLiteral("language"), index);
    } else if (stored.toInt() != 0) {
        loadLanguage(1);
        index = 1;
    }
    ui->comboBoxLan->setCurrentIndex(index);

    // Connected only after the index is set, so restoring the saved choice neither reloads the
    // language a second time nor writes the setting again.
    connect(ui->comboBoxLan, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
        loadLanguage(i != 0 ? 1 : 0);
        // The raw index is stored, and any nonzero value loads Chinese on the next start.
        settings.setValue(QStringLiteral("language"), i);
    });
}
