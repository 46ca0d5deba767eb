#pragma once

#include "shared/discovery/deviceinfo.h"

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
    enum class Language { English,
                          Chinese };

    // Hands out the discovery client the window drives; throws std::exception
    // when there is none (its socket could not be bound).
    using DeviceManagerSource = std::function<DeviceManager *()>;

    // Drives the program's one discovery client.
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const DeviceManagerSource &source, int timeoutMs = 1000, QWidget *parent = nullptr);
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

    const int scanTimeoutMs;
    QList<DeviceInfo> devices;
    QTranslator *translator = nullptr;
    QSettings *settings = nullptr;
    DeviceManager *deviceManager = nullptr;
    QString deviceManagerError;
    QString selectedMac;
    // A set command waits for its answer in a nested event loop on the same
    // socket; no scan or second command may read from it meanwhile.
    bool commandPending = false;

    QTableWidget *table = nullptr;
    QCheckBox *autoScanCheck = nullptr;
    QPushButton *scanButton = nullptr;
    QComboBox *languageCombo = nullptr;
    QGroupBox *parameterGroup = nullptr;
    QLabel *macLabel = nullptr;
    QLabel *ipLabel = nullptr;
    QLabel *gatewayLabel = nullptr;
    QLabel *subnetMaskLabel = nullptr;
    QLineEdit *macEdit = nullptr;
    QLineEdit *ipEdit = nullptr;
    QLineEdit *gatewayEdit = nullptr;
    QLineEdit *subnetMaskEdit = nullptr;
    QPushButton *setMacButton = nullptr;
    QPushButton *setIpButton = nullptr;
    QPushButton *setGatewayButton = nullptr;
    QPushButton *setSubnetMaskButton = nullptr;
    QTextEdit *logView = nullptr;
    QTimer *autoScanTimer = nullptr;
};
