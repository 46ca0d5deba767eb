#pragma once

#include "deviceinfo.h"

#include <QList>
#include <QMainWindow>
#include <QString>

#include <functional>

class DeviceManager;
class QCheckBox;
class QComboBox;
class QEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTableWidget;
class QTextEdit;
class QTimer;
class QTranslator;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum class Language { English, Chinese };

    // Hands out the discovery client the window drives; throws std::exception
    // when there is none (its socket could not be bound).
    using DeviceManagerSource = std::function<DeviceManager *()>;

    // Drives the program's one discovery client.
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const DeviceManagerSource &source, int scanTimeoutMs = 1000, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The one discovery client of the program, made on first use.
    static DeviceManager *programDeviceManager();

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void onScanDevices();
    void onAutoScanStateChanged(int state);
    void onSetIP();
    void onSetMAC();
    void onSetGateway();
    void onSetSubnetMask();
    void onDeviceSelected(int row, int column);
    void onAutoRefresh();

private:
    using SetOperation = bool (*)(DeviceManager *manager, const QString &mac, const QString &value);

    void onLanguageChanged(int index);
    void loadLanguage(Language language);
    void appendLog(const QString &message, bool isError);

    void buildWidgets();
    void retranslate();
    void restoreLanguage();
    bool runSetCommand(QLineEdit *edit, SetOperation operation, const QString &emptyText,
                       const QString &successText, const QString &failureText,
                       QString *sentValue = nullptr);
    void showWarning(const QString &text);
    QString statusText(const DeviceInfo &device) const;

    const int m_scanTimeoutMs;
    QList<DeviceInfo> m_devices;
    QTranslator *m_translator = nullptr;
    QSettings *m_settings = nullptr;
    DeviceManager *m_deviceManager = nullptr;
    QString m_deviceManagerError;
    QString selectedMac;
    // A set command waits for its answer in a nested event loop on the same
    // socket; no scan or second command may read from it meanwhile.
    bool m_commandPending = false;

    QTableWidget *m_table = nullptr;
    QCheckBox *m_autoScanCheck = nullptr;
    QPushButton *m_scanButton = nullptr;
    QComboBox *m_languageCombo = nullptr;
    QGroupBox *m_parameterGroup = nullptr;
    QLabel *m_macLabel = nullptr;
    QLabel *m_ipLabel = nullptr;
    QLabel *m_gatewayLabel = nullptr;
    QLabel *m_subnetMaskLabel = nullptr;
    QLineEdit *m_macEdit = nullptr;
    QLineEdit *m_ipEdit = nullptr;
    QLineEdit *m_gatewayEdit = nullptr;
    QLineEdit *m_subnetMaskEdit = nullptr;
    QPushButton *m_setMacButton = nullptr;
    QPushButton *m_setIpButton = nullptr;
    QPushButton *m_setGatewayButton = nullptr;
    QPushButton *m_setSubnetMaskButton = nullptr;
    QTextEdit *m_log = nullptr;
    QTimer *autoScanTimer = nullptr;
};
