/*
 * Lets the user find network cards and change their addresses through one discovery client. Each
 * scan asks the client for devices with scanTimeoutMs, rebuilds both the devices list and the
 * table in the same order, and reselects the row whose MAC is selectedMac. Clicking a row sets
 * selectedMac and fills the edits from the client's record; each set button goes through
 * runSetCommand, which sends one value to selectedMac and rescans on success. commandPending keeps
 * scans and commands, including the auto-scan timer's, from overlapping. The language choice is
 * kept in QSettings and applied by swapping a translator, which makes Qt send LanguageChange so
 * retranslate relabels every widget.
 */
#include "lanvist/mainwindow.h"

#include "shared/dialogs/dialogs.h"
#include "shared/discovery/devicemanager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <exception>

namespace {

// Period of the auto-scan timer: one onScanDevices every 5000 ms while Auto Scan is checked.
const int autoScanPeriodMs = 5000;
// Settings key holding the index of the language combo: 0 for English, any other value for
// Chinese.
const char languageKey[] = "language";
// Looked for in the executable's directory; loadLanguage loads it only for Chinese.
const char catalogueName[] = "Lanvist_zh_CN.qm";

// Column order of the table; ColumnCount sizes it, and the header labels in retranslate follow the
// same order.
enum Column { MacColumn,
              IpColumn,
              GatewayColumn,
              SubnetMaskColumn,
              StatusColumn,
              ColumnCount };

} // namespace

// Drives the process-wide client from programDeviceManager with a 1000 ms scan timeout.
MainWindow::MainWindow(QWidget *parent)
    : MainWindow(&MainWindow::programDeviceManager, 1000, parent)
{
}

MainWindow::MainWindow(const DeviceManagerSource &source, int timeoutMs, QWidget *parent)
    : QMainWindow(parent)
    , scanTimeoutMs(timeoutMs)
{
    // Both are children of the window, so Qt deletes them with it.
    translator = new QTranslator(this);
    settings = new QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist"), this);
    // A source that throws leaves deviceManager null; its message is kept so every later scan can
    // log the cause.
    try {
        deviceManager = source();
    } catch (const std::exception &error) {
        // The window still opens; every scan reports why it cannot work.
        deviceManagerError = QString::fromLocal8Bit(error.what());
        qDebug() << "No discovery client:" << deviceManagerError;
    }
    // A source that returns null without throwing still gets a reason, so the failure line never
    // shows an empty cause.
    if (!deviceManager && deviceManagerError.isEmpty())
        deviceManagerError = QStringLiteral("No discovery client");

    buildWidgets();
    // Scans at once so the table is filled when the window opens; with no client this only logs
    // the failure.
    onScanDevices();

    // The MAC row starts read-only with its button disabled, and nothing in this file turns them
    // back on, so the MAC is only displayed.
    setMacButton->setEnabled(false);
    macEdit->setReadOnly(true);
    // After the first scan: its log line stays in the source language.
    restoreLanguage();

    // Connected only after restoreLanguage has set the index, so restoring does not run
    // onLanguageChanged, which would rewrite the setting and load the catalogue a second time.
    connect(languageCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::onLanguageChanged);

    autoScanTimer = new QTimer(this);
    autoScanTimer->setObjectName(QStringLiteral("autoScanTimer"));
    connect(autoScanTimer, &QTimer::timeout, this, &MainWindow::onAutoRefresh);
    // buildWidgets leaves the box unchecked, so this start is normally skipped; later toggles
    // start and stop the timer in onAutoScanStateChanged.
    if (autoScanCheck->isChecked())
        autoScanTimer->start(autoScanPeriodMs);

    resize(1300, 600);
}

MainWindow::~MainWindow() = default;

// A function-local static, built on the first call and shared by every later one. If its
// constructor throws, the exception reaches the caller and the next call tries to build it again.
DeviceManager *MainWindow::programDeviceManager()
{
    static DeviceManager manager;
    return &manager;
}

// Lays out the table with the scan controls beside it, the four parameter rows below and the log
// at the bottom. Texts are left empty here and filled by the retranslate call at the end, the same
// function that relabels after a language change.
void MainWindow::buildWidgets()
{
    auto *central = new QWidget(this);
    auto *mainLayout = new QVBoxLayout(central);

    auto *topRow = new QHBoxLayout;
    table = new QTableWidget(0, ColumnCount, central);
    table->setObjectName(QStringLiteral("tableWidgetDevices"));
    // Cells are read-only and selected a whole row at a time, one row at most, so a click names
    // exactly one card.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    topRow->addWidget(table);

    auto *sideColumn = new QVBoxLayout;
    autoScanCheck = new QCheckBox(central);
    autoScanCheck->setObjectName(QStringLiteral("checkBoxAutoScan"));
    autoScanCheck->setChecked(false);
    scanButton = new QPushButton(central);
    scanButton->setObjectName(QStringLiteral("pushButtonScan"));
    scanButton->setMinimumHeight(50);
    languageCombo = new QComboBox(central);
    languageCombo->setObjectName(QStringLiteral("comboBoxLanguage"));
    // Two empty entries, index 0 English and 1 Chinese; retranslate gives them their text, and the
    // index is what the settings store.
    languageCombo->addItem(QString());
    languageCombo->addItem(QString());
    sideColumn->addWidget(autoScanCheck);
    sideColumn->addWidget(scanButton);
    sideColumn->addStretch();
    sideColumn->addWidget(languageCombo);
    topRow->addLayout(sideColumn);
    mainLayout->addLayout(topRow);

    parameterGroup = new QGroupBox(central);
    parameterGroup->setObjectName(QStringLiteral("groupBoxParameters"));
    auto *grid = new QGridLayout(parameterGroup);
    // Builds one label, edit and button row; the pointers are taken by reference so the members
    // themselves are set. Names are a prefix plus name: row "Ip" gets "labelIp", "lineEditIp" and
    // "pushButtonSetIp".
    auto addRow = [this, grid](int row, const QString &name, QLabel *&label, QLineEdit *&edit,
                               QPushButton *&button) {
        label = new QLabel(parameterGroup);
        label->setObjectName(QStringLiteral("label") + name);
        edit = new QLineEdit(parameterGroup);
        edit->setObjectName(QStringLiteral("lineEdit") + name);
        button = new QPushButton(parameterGroup);
        button->setObjectName(QStringLiteral("pushButtonSet") + name);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(button, row, 2);
    };
    addRow(0, QStringLiteral("Mac"), macLabel, macEdit, setMacButton);
    addRow(1, QStringLiteral("Ip"), ipLabel, ipEdit, setIpButton);
    addRow(2, QStringLiteral("Gateway"), gatewayLabel, gatewayEdit, setGatewayButton);
    addRow(3, QStringLiteral("SubnetMask"), subnetMaskLabel, subnetMaskEdit, setSubnetMaskButton);
    mainLayout->addWidget(parameterGroup);

    // Only a click updates the selection; moving between rows with the keyboard leaves selectedMac
    // as it was.
    connect(table, &QTableWidget::cellClicked, this, &MainWindow::onDeviceSelected);
    connect(scanButton, &QPushButton::clicked, this, &MainWindow::onScanDevices);
    connect(autoScanCheck, &QCheckBox::stateChanged, this, &MainWindow::onAutoScanStateChanged);
    connect(setIpButton, &QPushButton::clicked, this, &MainWindow::onSetIP);
    connect(setMacButton, &QPushButton::clicked, this, &MainWindow::onSetMAC);
    connect(setGatewayButton, &QPushButton::clicked, this, &MainWindow::onSetGateway);
    connect(setSubnetMaskButton, &QPushButton::clicked, this, &MainWindow::onSetSubnetMask);

    logView = new QTextEdit(central);
    logView->setObjectName(QStringLiteral("textEditLog"));
    logView->setReadOnly(true);
    // Rich text so that appendLog's coloured font lines render; the message inside them is escaped
    // there.
    logView->setAcceptRichText(true);
    logView->setMaximumHeight(100);
    mainLayout->addWidget(logView);

    setCentralWidget(central);
    retranslate();
}

// Every visible string goes through tr, so it picks up whichever translator is installed at the
// time. Status cells are rewritten from devices, stopping at the shorter of the table and the
// list.
void MainWindow::retranslate()
{
    languageCombo->setItemText(0, tr("English"));
    languageCombo->setItemText(1, tr("Chinese"));
    table->setHorizontalHeaderLabels({tr("MAC"), tr("IP"), tr("Gateway"), tr("Subnet Mask"), tr("Status")});
    for (int row = 0; row < table->rowCount() && row < devices.size(); ++row) {
        if (QTableWidgetItem *item = table->item(row, StatusColumn))
            item->setText(statusText(devices.at(row)));
    }
    autoScanCheck->setText(tr("Auto Scan"));
    scanButton->setText(tr("Scan Devices"));
    parameterGroup->setTitle(tr("Device Parameters"));
    macLabel->setText(tr("MAC:"));
    ipLabel->setText(tr("IP:"));
    gatewayLabel->setText(tr("Gateway:"));
    subnetMaskLabel->setText(tr("Subnet Mask:"));
    setMacButton->setText(tr("Set MAC"));
    setIpButton->setText(tr("Set IP"));
    setGatewayButton->setText(tr("Set Gateway"));
    setSubnetMaskButton->setText(tr("Set Subnet Mask"));
}

// With no stored choice, a Chinese system locale selects Chinese and any other locale English, and
// the choice is written so later starts skip the locale test. English needs no load, because no
// translator is installed yet.
void MainWindow::restoreLanguage()
{
    const QVariant stored = settings->value(QLatin1String(languageKey));
    if (!stored.isValid()) {
        if (QLocale::system().language() == QLocale::Chinese) {
            loadLanguage(Language::Chinese);
            settings->setValue(QLatin1String(languageKey), 1);
            languageCombo->setCurrentIndex(1);
        } else {
            settings->setValue(QLatin1String(languageKey), 0);
            languageCombo->setCurrentIndex(0);
        }
    } else if (stored.toInt() == 0) {
        languageCombo->setCurrentIndex(0);
    } else {
        loadLanguage(Language::Chinese);
        languageCombo->setCurrentIndex(1);
    }
}

// Shared by the scan and retranslate, so the Status column follows the current language.
QString MainWindow::statusText(const DeviceInfo &device) const
{
    return device.isOnline ? tr("Online") : tr("Offline");
}

void MainWindow::onScanDevices()
{
    // Timer ticks also arrive here, so a tick during a set command's wait is dropped rather than
    // queued.
    if (commandPending) {
        qDebug() << "Scan skipped: a set command is waiting for its answer";
        return;
    }
    if (!deviceManager) {
        appendLog(tr("Scan failed: %1").arg(deviceManagerError), true);
        return;
    }
    try {
        const auto found = deviceManager->scanDevices(scanTimeoutMs);
        // Copied so that row r of the table is devices[r], the pairing retranslate relies on.
        devices = QList<DeviceInfo>(found.begin(), found.end());

        // Rows are cleared first, so devices missing from this scan disappear from the table.
        table->setRowCount(0);
        for (const DeviceInfo &device : qAsConst(devices)) {
            const int row = table->rowCount();
            table->insertRow(row);
            table->setItem(row, MacColumn, new QTableWidgetItem(device.mac));
            table->setItem(row, IpColumn, new QTableWidgetItem(device.ip));
            table->setItem(row, GatewayColumn, new QTableWidgetItem(device.gateway));
            table->setItem(row, SubnetMaskColumn, new QTableWidgetItem(device.subnetMask));
            table->setItem(row, StatusColumn, new QTableWidgetItem(statusText(device)));
            // Keep showing which card the set commands go to.
            if (!selectedMac.isEmpty() && device.mac == selectedMac)
                table->selectRow(row);
        }
        appendLog(tr("Device scan completed"), false);
    } catch (const std::exception &error) {
        appendLog(tr("Scan failed: %1").arg(QString::fromLocal8Bit(error.what())), true);
    }
}

// Starting the timer counts the period from now: the first automatic scan comes 5 s after the box
// is checked, not at once.
void MainWindow::onAutoScanStateChanged(int state)
{
    if (state == Qt::Checked) {
        autoScanTimer->start(autoScanPeriodMs);
        appendLog(tr("Auto scan enabled"), false);
    } else {
        autoScanTimer->stop();
        appendLog(tr("Auto scan disabled"), false);
    }
}

// The timer's slot, kept apart from the button's; it passes through the same guard in
// onScanDevices.
void MainWindow::onAutoRefresh()
{
    onScanDevices();
}

// Takes the MAC from the clicked row whichever column was clicked, and the other fields from the
// client's record rather than the table cells. When the client has no record for that MAC,
// selectedMac still changes but the edits keep their earlier values.
void MainWindow::onDeviceSelected(int row, int column)
{
    Q_UNUSED(column)
    const QTableWidgetItem *item = table->item(row, MacColumn);
    if (!item)
        return;
    selectedMac = item->text();
    DeviceInfo device;
    if (deviceManager && deviceManager->getDevice(selectedMac, device)) {
        macEdit->setText(device.mac);
        ipEdit->setText(device.ip);
        gatewayEdit->setText(device.gateway);
        subnetMaskEdit->setText(device.subnetMask);
    }
}

// Used for input problems caught before anything is sent; failures reported by the device go to
// the log instead.
void MainWindow::showWarning(const QString &text)
{
    Dialogs::warning(this, tr("Warning"), text);
}

bool MainWindow::runSetCommand(QLineEdit *edit, SetOperation operation, const QString &emptyText,
                               const QString &successText, const QString &failureText, QString *sentValue)
{
    if (commandPending) {
        qDebug() << "Set command ignored: another one is waiting for its answer";
        return false;
    }
    if (selectedMac.isEmpty()) {
        showWarning(tr("Please select a device first"));
        return false;
    }
    const QString value = edit->text().trimmed();
    if (value.isEmpty()) {
        showWarning(emptyText);
        return false;
    }
    if (!deviceManager) {
        // The same line as every scan gives: the cause, not a failed set.
        appendLog(tr("Scan failed: %1").arg(deviceManagerError), true);
        return false;
    }

    if (sentValue)
        *sentValue = value;
    // Raised only while operation runs, so clicks and timer ticks handled during the call are
    // turned away by the checks above and in onScanDevices.
    commandPending = true;
    const bool ok = operation(deviceManager, selectedMac, value);
    commandPending = false;

    if (!ok) {
        appendLog(failureText, true);
        return false;
    }
    appendLog(successText, false);
    return true;
}

void MainWindow::onSetIP()
{
    // A captureless lambda, so it converts to the SetOperation function pointer; on success the
    // rescan shows the card's new address.
    const auto setIp = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setIP(mac, value);
    };
    if (runSetCommand(ipEdit, setIp, tr("Please enter IP address"), tr("IP set successfully"),
                      tr("Failed to set IP")))
        onScanDevices();
}

void MainWindow::onSetMAC()
{
    const auto setMac = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setMAC(mac, value);
    };
    QString newMac;
    if (runSetCommand(macEdit, setMac, tr("Please enter MAC address"), tr("MAC set successfully"),
                      tr("Failed to set MAC"), &newMac)) {
        // The selection follows the card to its new MAC, so the rescan reselects its row and later
        // set commands reach it.
        selectedMac = newMac;
        onScanDevices();
    }
}

void MainWindow::onSetGateway()
{
    const auto setGateway = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setGateway(mac, value);
    };
    if (runSetCommand(gatewayEdit, setGateway, tr("Please enter gateway address"),
                      tr("Gateway set successfully"), tr("Failed to set gateway")))
        onScanDevices();
}

void MainWindow::onSetSubnetMask()
{
    const auto setSubnetMask = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setSubnetMask(mac, value);
    };
    if (runSetCommand(subnetMaskEdit, setSubnetMask, tr("Please enter subnet mask"),
                      tr("Subnet mask set successfully"), tr("Failed to set subnet mask")))
        onScanDevices();
}

// Each line is "[hh:mm:ss] message", red for errors and green otherwise. The two-argument arg
// fills %1 and %2 in one pass, so a message containing "%1" is not expanded again.
void MainWindow::appendLog(const QString &message, bool isError)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    const QString line = isError ? QStringLiteral("<font color='red'>[%1] %2</font>")
                                 : QStringLiteral("<font color='green'>[%1] %2</font>");
    // Messages can carry text from the network layer: show it, never interpret it.
    logView->append(line.arg(time, message.toHtmlEscaped()));
}

// The index itself is stored, matching what restoreLanguage reads back.
void MainWindow::onLanguageChanged(int index)
{
    loadLanguage(index != 0 ? Language::Chinese : Language::English);
    settings->setValue(QLatin1String(languageKey), index);
}

// The translator is removed first, so English means no catalogue at all. Removing or installing it
// makes Qt send LanguageChange to the widgets, which changeEvent turns into retranslate.
void MainWindow::loadLanguage(Language language)
{
    QCoreApplication::removeTranslator(translator);
    if (language != Language::Chinese)
        return;
    const QString directory = QCoreApplication::applicationDirPath();
    // When the file cannot be loaded, the texts stay in the source language and only a debug line
    // says why.
    if (translator->load(QLatin1String(catalogueName), directory))
        QCoreApplication::installTranslator(translator);
    else
        qDebug() << "Cannot load" << QDir(directory).filePath(QLatin1String(catalogueName));
}

// Relabels first and then passes the event on, so QMainWindow's own handling still runs.
void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QMainWindow::changeEvent(event);
}
