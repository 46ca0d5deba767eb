#include "mainwindow.h"

#include "devicemanager.h"
#include "dialogs.h"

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

const int autoScanPeriodMs = 5000;
const char languageKey[] = "language";
const char catalogueName[] = "Lanvist_zh_CN.qm";

enum Column { MacColumn, IpColumn, GatewayColumn, SubnetMaskColumn, StatusColumn, ColumnCount };

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(&MainWindow::programDeviceManager, 1000, parent)
{
}

MainWindow::MainWindow(const DeviceManagerSource &source, int scanTimeoutMs, QWidget *parent)
    : QMainWindow(parent)
    , m_scanTimeoutMs(scanTimeoutMs)
{
    m_translator = new QTranslator(this);
    m_settings = new QSettings(QStringLiteral("Tarnwell"), QStringLiteral("Lanvist"), this);
    try {
        m_deviceManager = source();
    } catch (const std::exception &error) {
        // The window still opens; every scan reports why it cannot work.
        m_deviceManagerError = QString::fromLocal8Bit(error.what());
        qDebug() << "No discovery client:" << m_deviceManagerError;
    }
    if (!m_deviceManager && m_deviceManagerError.isEmpty())
        m_deviceManagerError = QStringLiteral("No discovery client");

    buildWidgets();
    onScanDevices();

    m_setMacButton->setEnabled(false);
    m_macEdit->setReadOnly(true);
    // After the first scan: its log line stays in the source language.
    restoreLanguage();

    connect(m_languageCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::onLanguageChanged);

    autoScanTimer = new QTimer(this);
    autoScanTimer->setObjectName(QStringLiteral("autoScanTimer"));
    connect(autoScanTimer, &QTimer::timeout, this, &MainWindow::onAutoRefresh);
    if (m_autoScanCheck->isChecked())
        autoScanTimer->start(autoScanPeriodMs);

    resize(1300, 600);
}

MainWindow::~MainWindow() = default;

DeviceManager *MainWindow::programDeviceManager()
{
    static DeviceManager manager;
    return &manager;
}

void MainWindow::buildWidgets()
{
    auto *central = new QWidget(this);
    auto *mainLayout = new QVBoxLayout(central);

    auto *topRow = new QHBoxLayout;
    m_table = new QTableWidget(0, ColumnCount, central);
    m_table->setObjectName(QStringLiteral("tableWidgetDevices"));
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    topRow->addWidget(m_table);

    auto *sideColumn = new QVBoxLayout;
    m_autoScanCheck = new QCheckBox(central);
    m_autoScanCheck->setObjectName(QStringLiteral("checkBoxAutoScan"));
    m_autoScanCheck->setChecked(false);
    m_scanButton = new QPushButton(central);
    m_scanButton->setObjectName(QStringLiteral("pushButtonScan"));
    m_scanButton->setMinimumHeight(50);
    m_languageCombo = new QComboBox(central);
    m_languageCombo->setObjectName(QStringLiteral("comboBoxLanguage"));
    m_languageCombo->addItem(QString());
    m_languageCombo->addItem(QString());
    sideColumn->addWidget(m_autoScanCheck);
    sideColumn->addWidget(m_scanButton);
    sideColumn->addStretch();
    sideColumn->addWidget(m_languageCombo);
    topRow->addLayout(sideColumn);
    mainLayout->addLayout(topRow);

    m_parameterGroup = new QGroupBox(central);
    m_parameterGroup->setObjectName(QStringLiteral("groupBoxParameters"));
    auto *grid = new QGridLayout(m_parameterGroup);
    auto addRow = [this, grid](int row, const QString &name, QLabel *&label, QLineEdit *&edit,
                               QPushButton *&button) {
        label = new QLabel(m_parameterGroup);
        label->setObjectName(QStringLiteral("label") + name);
        edit = new QLineEdit(m_parameterGroup);
        edit->setObjectName(QStringLiteral("lineEdit") + name);
        button = new QPushButton(m_parameterGroup);
        button->setObjectName(QStringLiteral("pushButtonSet") + name);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(button, row, 2);
    };
    addRow(0, QStringLiteral("Mac"), m_macLabel, m_macEdit, m_setMacButton);
    addRow(1, QStringLiteral("Ip"), m_ipLabel, m_ipEdit, m_setIpButton);
    addRow(2, QStringLiteral("Gateway"), m_gatewayLabel, m_gatewayEdit, m_setGatewayButton);
    addRow(3, QStringLiteral("SubnetMask"), m_subnetMaskLabel, m_subnetMaskEdit, m_setSubnetMaskButton);
    mainLayout->addWidget(m_parameterGroup);

    connect(m_table, &QTableWidget::cellClicked, this, &MainWindow::onDeviceSelected);
    connect(m_scanButton, &QPushButton::clicked, this, &MainWindow::onScanDevices);
    connect(m_autoScanCheck, &QCheckBox::stateChanged, this, &MainWindow::onAutoScanStateChanged);
    connect(m_setIpButton, &QPushButton::clicked, this, &MainWindow::onSetIP);
    connect(m_setMacButton, &QPushButton::clicked, this, &MainWindow::onSetMAC);
    connect(m_setGatewayButton, &QPushButton::clicked, this, &MainWindow::onSetGateway);
    connect(m_setSubnetMaskButton, &QPushButton::clicked, this, &MainWindow::onSetSubnetMask);

    m_log = new QTextEdit(central);
    m_log->setObjectName(QStringLiteral("textEditLog"));
    m_log->setReadOnly(true);
    m_log->setAcceptRichText(true);
    m_log->setMaximumHeight(100);
    mainLayout->addWidget(m_log);

    setCentralWidget(central);
    retranslate();
}

void MainWindow::retranslate()
{
    m_languageCombo->setItemText(0, tr("English"));
    m_languageCombo->setItemText(1, tr("Chinese"));
    m_table->setHorizontalHeaderLabels({tr("MAC"), tr("IP"), tr("Gateway"), tr("Subnet Mask"), tr("Status")});
    for (int row = 0; row < m_table->rowCount() && row < m_devices.size(); ++row) {
        if (QTableWidgetItem *item = m_table->item(row, StatusColumn))
            item->setText(statusText(m_devices.at(row)));
    }
    m_autoScanCheck->setText(tr("Auto Scan"));
    m_scanButton->setText(tr("Scan Devices"));
    m_parameterGroup->setTitle(tr("Device Parameters"));
    m_macLabel->setText(tr("MAC:"));
    m_ipLabel->setText(tr("IP:"));
    m_gatewayLabel->setText(tr("Gateway:"));
    m_subnetMaskLabel->setText(tr("Subnet Mask:"));
    m_setMacButton->setText(tr("Set MAC"));
    m_setIpButton->setText(tr("Set IP"));
    m_setGatewayButton->setText(tr("Set Gateway"));
    m_setSubnetMaskButton->setText(tr("Set Subnet Mask"));
}

void MainWindow::restoreLanguage()
{
    const QVariant stored = m_settings->value(QLatin1String(languageKey));
    if (!stored.isValid()) {
        if (QLocale::system().language() == QLocale::Chinese) {
            loadLanguage(Language::Chinese);
            m_settings->setValue(QLatin1String(languageKey), 1);
            m_languageCombo->setCurrentIndex(1);
        } else {
            m_settings->setValue(QLatin1String(languageKey), 0);
            m_languageCombo->setCurrentIndex(0);
        }
    } else if (stored.toInt() == 0) {
        m_languageCombo->setCurrentIndex(0);
    } else {
        loadLanguage(Language::Chinese);
        m_languageCombo->setCurrentIndex(1);
    }
}

QString MainWindow::statusText(const DeviceInfo &device) const
{
    return device.isOnline ? tr("Online") : tr("Offline");
}

void MainWindow::onScanDevices()
{
    if (m_commandPending) {
        qDebug() << "Scan skipped: a set command is waiting for its answer";
        return;
    }
    if (!m_deviceManager) {
        appendLog(tr("Scan failed: %1").arg(m_deviceManagerError), true);
        return;
    }
    try {
        const auto found = m_deviceManager->scanDevices(m_scanTimeoutMs);
        m_devices = QList<DeviceInfo>(found.begin(), found.end());

        m_table->setRowCount(0);
        for (const DeviceInfo &device : qAsConst(m_devices)) {
            const int row = m_table->rowCount();
            m_table->insertRow(row);
            m_table->setItem(row, MacColumn, new QTableWidgetItem(device.mac));
            m_table->setItem(row, IpColumn, new QTableWidgetItem(device.ip));
            m_table->setItem(row, GatewayColumn, new QTableWidgetItem(device.gateway));
            m_table->setItem(row, SubnetMaskColumn, new QTableWidgetItem(device.subnetMask));
            m_table->setItem(row, StatusColumn, new QTableWidgetItem(statusText(device)));
            // Keep showing which card the set commands go to.
            if (!selectedMac.isEmpty() && device.mac == selectedMac)
                m_table->selectRow(row);
        }
        appendLog(tr("Device scan completed"), false);
    } catch (const std::exception &error) {
        appendLog(tr("Scan failed: %1").arg(QString::fromLocal8Bit(error.what())), true);
    }
}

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

void MainWindow::onAutoRefresh()
{
    onScanDevices();
}

void MainWindow::onDeviceSelected(int row, int column)
{
    Q_UNUSED(column)
    const QTableWidgetItem *item = m_table->item(row, MacColumn);
    if (!item)
        return;
    selectedMac = item->text();
    DeviceInfo device;
    if (m_deviceManager && m_deviceManager->getDevice(selectedMac, device)) {
        m_macEdit->setText(device.mac);
        m_ipEdit->setText(device.ip);
        m_gatewayEdit->setText(device.gateway);
        m_subnetMaskEdit->setText(device.subnetMask);
    }
}

void MainWindow::showWarning(const QString &text)
{
    Dialogs::warning(this, tr("Warning"), text);
}

bool MainWindow::runSetCommand(QLineEdit *edit, SetOperation operation, const QString &emptyText,
                               const QString &successText, const QString &failureText, QString *sentValue)
{
    if (m_commandPending) {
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
    if (!m_deviceManager) {
        // The same line as every scan gives: the cause, not a failed set.
        appendLog(tr("Scan failed: %1").arg(m_deviceManagerError), true);
        return false;
    }

    if (sentValue)
        *sentValue = value;
    m_commandPending = true;
    const bool ok = operation(m_deviceManager, selectedMac, value);
    m_commandPending = false;

    if (!ok) {
        appendLog(failureText, true);
        return false;
    }
    appendLog(successText, false);
    return true;
}

void MainWindow::onSetIP()
{
    const auto setIp = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setIP(mac, value);
    };
    if (runSetCommand(m_ipEdit, setIp, tr("Please enter IP address"), tr("IP set successfully"),
                      tr("Failed to set IP")))
        onScanDevices();
}

void MainWindow::onSetMAC()
{
    const auto setMac = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setMAC(mac, value);
    };
    QString newMac;
    if (runSetCommand(m_macEdit, setMac, tr("Please enter MAC address"), tr("MAC set successfully"),
                      tr("Failed to set MAC"), &newMac)) {
        selectedMac = newMac;
        onScanDevices();
    }
}

void MainWindow::onSetGateway()
{
    const auto setGateway = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setGateway(mac, value);
    };
    if (runSetCommand(m_gatewayEdit, setGateway, tr("Please enter gateway address"),
                      tr("Gateway set successfully"), tr("Failed to set gateway")))
        onScanDevices();
}

void MainWindow::onSetSubnetMask()
{
    const auto setSubnetMask = [](DeviceManager *manager, const QString &mac, const QString &value) {
        return manager->setSubnetMask(mac, value);
    };
    if (runSetCommand(m_subnetMaskEdit, setSubnetMask, tr("Please enter subnet mask"),
                      tr("Subnet mask set successfully"), tr("Failed to set subnet mask")))
        onScanDevices();
}

void MainWindow::appendLog(const QString &message, bool isError)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    const QString line = isError ? QStringLiteral("<font color='red'>[%1] %2</font>")
                                 : QStringLiteral("<font color='green'>[%1] %2</font>");
    // Messages can carry text from the network layer: show it, never interpret it.
    m_log->append(line.arg(time, message.toHtmlEscaped()));
}

void MainWindow::onLanguageChanged(int index)
{
    loadLanguage(index != 0 ? Language::Chinese : Language::English);
    m_settings->setValue(QLatin1String(languageKey), index);
}

void MainWindow::loadLanguage(Language language)
{
    QCoreApplication::removeTranslator(m_translator);
    if (language != Language::Chinese)
        return;
    const QString directory = QCoreApplication::applicationDirPath();
    if (m_translator->load(QLatin1String(catalogueName), directory))
        QCoreApplication::installTranslator(m_translator);
    else
        qDebug() << "Cannot load" << QDir(directory).filePath(QLatin1String(catalogueName));
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QMainWindow::changeEvent(event);
}
