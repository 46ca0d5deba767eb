#include "mainwindow.h"

#if defined(KELDA_BUILD_NET)
#include "ui_mainwindow_net.h"
#elif defined(KELDA_BUILD_COM)
#include "ui_mainwindow_com.h"
#else
#include "ui_mainwindow_pcie.h"
#endif

#include "boarderrortext.h"
#include "boardpanelimages.h"
#include "gqtranslatormanager.h"
#include "keldaboard.h"
#include "keldasettings.h"
#include "keldawidget.h"
#include "messagebox.h"
#include "moduleversion.h"
#include "simpleprogressdialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <exception>
#include <mutex>
#include <thread>

// Lets a detached worker reach the window only while it exists: the window
// clears the pointer in its destructor, under the same lock the worker holds
// while it uses the window.
class MainWindow::Guard
{
public:
    explicit Guard(MainWindow *window) : m_window(window) {}

    template<typename Function>
    void withWindow(Function function)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_window)
            function(m_window);
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_window = nullptr;
    }

private:
    std::mutex m_mutex;
    MainWindow *m_window;
};

namespace {

#if defined(KELDA_BUILD_NET)
const char libraryFile[] = "libKELDA_Net.so";
#elif defined(KELDA_BUILD_COM)
const char libraryFile[] = "libKELDA.so";
#else
const char libraryFile[] = "libKELDA_PCIE.so";
#endif

const char applicationVersion[] = "6.25.301.1";

} // namespace

MainWindow::Workers MainWindow::defaultWorkers()
{
    Workers defaults;
#if defined(KELDA_BUILD_NET)
    defaults.refresh = [](const SearchContext &context) { return CardSearch::searchLocalAddresses(context); };
#elif defined(KELDA_BUILD_COM)
    defaults.refresh = [](const SearchContext &context) { return CardSearch::searchSerialPorts(context); };
#endif
    defaults.search = [](const SearchContext &context) { return CardSearch::searchCards(context); };
    defaults.startThread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    return defaults;
}

MainWindow::MainWindow(QWidget *parent) : MainWindow(defaultWorkers(), parent) {}

MainWindow::MainWindow(const Workers &workers, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), workers(workers), guard(std::make_shared<Guard>(this))
{
    initBoardPanelImages();
    const Workers defaults = defaultWorkers();
    if (!this->workers.refresh)
        this->workers.refresh = defaults.refresh;
    if (!this->workers.search)
        this->workers.search = defaults.search;
    if (!this->workers.startThread)
        this->workers.startThread = defaults.startThread;

    ui->setupUi(this);

    GQTranslatorManager *manager = GQTranslatorManager::instance();
    ui->comboBoxLanguage->addItems(manager->translatedLanguageNames());
    ui->comboBoxLanguage->setCurrentIndex(manager->language());

    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::closeTab);

    firstRefreshPending = true;
    on_pushButtonRefresh_clicked();

    retranslateWindow();

#if defined(KELDA_BUILD_NET)
    restoreRememberedAddress();
#endif

    const QString version = libraryVersionText();
    QString title = QStringLiteral("KELDA AppVer:") + QLatin1String(applicationVersion);
    if (!version.isEmpty())
        title += QStringLiteral("  DllVer:") + version;
    setWindowTitle(title);
}

MainWindow::~MainWindow()
{
    guard->release();
}

QString MainWindow::libraryFileName()
{
    return QLatin1String(libraryFile);
}

QString MainWindow::libraryVersionText()
{
    const QString path = ModuleVersion::loadedModulePath(libraryFileName());
    if (path.isEmpty())
        return QString();
    return ModuleVersion::moduleVersionText(path);
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslateWindow();
    QMainWindow::changeEvent(event);
}

void MainWindow::retranslateWindow()
{
    ui->retranslateUi(this);
    const QStringList names = GQTranslatorManager::instance()->translatedLanguageNames();
    for (int i = 0; i < names.size() && i < ui->comboBoxLanguage->count(); ++i)
        ui->comboBoxLanguage->setItemText(i, names.at(i));
    if (ui->tabWidget->count() == 0)
        ui->stackedWidget->setCurrentIndex(0);
}

int MainWindow::comnoForAddress(const QString &address)
{
    const auto found = comnoTable.constFind(address);
    if (found != comnoTable.constEnd())
        return found.value();
    bool held[16] = {};
    for (int number : qAsConst(comnoTable)) {
        if (number >= 0 && number < 16)
            held[number] = true;
    }
    for (int number = 0; number < 16; ++number) {
        if (!held[number]) {
            comnoTable.insert(address, number);
            return number;
        }
    }
    return -1;
}

#if defined(KELDA_BUILD_NET)
void MainWindow::restoreRememberedAddress()
{
    rememberedIP = KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString();
    if (!rememberedIP.isEmpty()) {
        const int index = ui->comboBoxIP->findText(rememberedIP, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0) {
            ui->comboBoxIP->setCurrentIndex(index);
        } else {
            QTimer::singleShot(100, this, [this] {
                // The first list refresh replaces the combo's items; the
                // remembered text goes in after it, or it would be lost.
                if (firstRefreshPending)
                    rememberedFillDue = true;
                else
                    fillRememberedAddress();
            });
        }
    }
    ui->lineEditPort->setText(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("Port")).toString());
}

void MainWindow::fillRememberedAddress()
{
    rememberedFillDue = false;
    ui->comboBoxIP->setCurrentIndex(-1);
    ui->comboBoxIP->setEditText(rememberedIP);
    if (QLineEdit *edit = ui->comboBoxIP->lineEdit())
        edit->deselect();
}
#else
void MainWindow::restoreRememberedAddress() {}
void MainWindow::fillRememberedAddress() {}
#endif

int MainWindow::comnoFromWidgets()
{
#if defined(KELDA_BUILD_NET)
    return comnoForAddress(ui->comboBoxIP->currentText() + QLatin1Char(':') + ui->lineEditPort->text());
#elif defined(KELDA_BUILD_COM)
    return comnoForAddress(ui->comboBoxBoardNo->currentText());
#else
    return ui->comboBoxBoardNo->currentText().toInt();
#endif
}

void MainWindow::on_pushButtonOpen_clicked()
{
#if defined(KELDA_BUILD_NET)
    const QString ip = ui->comboBoxIP->currentText();
    const QString port = ui->lineEditPort->text();
    if (ip.isEmpty()) {
        showMessageBox(MessageBoxKind::Critical, tr("Error"), tr("The IP address cannot be empty."));
        return;
    }
    if (port.isEmpty()) {
        showMessageBox(MessageBoxKind::Critical, tr("Error"), tr("The Port cannot be empty."));
        return;
    }
    const QString address = ip + QLatin1Char(':') + port;
    const int comno = comnoForAddress(address);
    const QString tabText = QStringLiteral("%1-%2").arg(comno).arg(ip);
    const QIcon icon(QStringLiteral(":/image/Com.png"));
#else
    const QString text = ui->comboBoxBoardNo->currentText();
    if (text.isEmpty()) {
        showMessageBox(MessageBoxKind::Critical, tr("Error"),
                       tr("Card number not selected. Please select a card number first."));
        return;
    }
#if defined(KELDA_BUILD_COM)
    const QString address = text;
    const int comno = comnoForAddress(address);
    const QString tabText = QStringLiteral("%1-%2").arg(comno).arg(text);
    const QIcon icon(QStringLiteral(":/image/Com.png"));
#else
    const QString address = QStringLiteral("PCIE");
    const int comno = text.toInt();
    const QString tabText = text;
    const QIcon icon(QStringLiteral(":/image/PCIe.png"));
#endif
#endif

    // -1 (all numbers held) is passed on: the library reports it as any failure.
    const int result = iolb_board_open(address.toUtf8().constData(), static_cast<unsigned short>(comno));
    if (result != 0) {
        showMessageBox(MessageBoxKind::Critical, tr("Failed to open"), boardErrorText(result));
    } else {
        bool present = false;
        for (int i = 0; i < ui->tabWidget->count(); ++i) {
            KELDAWidget *panel = panelAt(i);
            if (panel && panel->comno() == comno) {
                present = true;
                break;
            }
        }
        if (!present) {
            auto *panel = new KELDAWidget(comno, this);
            ui->tabWidget->addTab(panel, icon, tabText);
            ui->stackedWidget->setCurrentIndex(1);
        }
    }

#if defined(KELDA_BUILD_NET)
    KeldaSettings::setValues(QStringLiteral("CardLast"),
                             {{QStringLiteral("IP"), ip}, {QStringLiteral("Port"), port}});
#endif
}

void MainWindow::on_pushButtonClose_clicked()
{
    const int comno = comnoFromWidgets();
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        KELDAWidget *panel = panelAt(i);
        if (panel && panel->comno() == comno) {
            removeTab(i);
            return;
        }
    }
}

void MainWindow::closeTab(int index)
{
    KELDAWidget *panel = panelAt(index);
    if (!panel)
        return;
#if !defined(KELDA_BUILD_PCIE)
    const int comno = panel->comno();
    for (auto it = comnoTable.begin(); it != comnoTable.end(); ++it) {
        if (it.value() == comno) {
            comnoTable.erase(it);
            break;
        }
    }
#endif
    removeTab(index);
}

KELDAWidget *MainWindow::panelAt(int index) const
{
    return qobject_cast<KELDAWidget *>(ui->tabWidget->widget(index));
}

void MainWindow::removeTab(int index)
{
    QWidget *panel = ui->tabWidget->widget(index);
    ui->tabWidget->removeTab(index);
    // The page closes its card in its destructor.
    delete panel;
    if (ui->tabWidget->count() == 0)
        ui->stackedWidget->setCurrentIndex(0);
}

void MainWindow::on_comboBoxLanguage_currentIndexChanged(int)
{
    // Filling and selecting during construction must not write anything.
    if (!isVisible())
        return;
    const int language = ui->comboBoxLanguage->currentIndex();
    KeldaSettings::storeLanguage(language);
    GQTranslatorManager::instance()->setLanguage(language);
}

void MainWindow::on_pushButtonRefresh_clicked()
{
#if defined(KELDA_BUILD_PCIE)
    fillCardNumbers();
    firstRefreshPending = false;
#else
    startFlow(Flow::Refresh);
#endif
}

void MainWindow::on_pushButtonSearch_clicked()
{
    startFlow(Flow::Search);
}

#if defined(KELDA_BUILD_PCIE)
void MainWindow::fillCardNumbers()
{
    QStringList numbers;
    for (int number = 0; number < 16; ++number)
        numbers << QString::number(number);
    setAddressItems(numbers);
}
#endif

void MainWindow::setAddressItems(const QStringList &items)
{
#if defined(KELDA_BUILD_NET)
    QComboBox *combo = ui->comboBoxIP;
#else
    QComboBox *combo = ui->comboBoxBoardNo;
#endif
    combo->clear();
    combo->addItems(items);
}

void MainWindow::startFlow(Flow flow)
{
    QPushButton *button = flow == Flow::Refresh ? ui->pushButtonRefresh : ui->pushButtonSearch;
    button->setEnabled(false);

    const CancelFlag cancelFlag = makeCancelFlag();
    const QString text = flow == Flow::Search ? tr("Searching for KELDA...")
#if defined(KELDA_BUILD_NET)
                                              : tr("Searching for IP...");
#else
                                              : tr("Searching for serial ports...");
#endif
    auto *dialog = new SimpleProgressDialog(text, tr("Cancel"), 0, 0, this);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog->cancelButton(), &QPushButton::clicked, dialog, [this, dialog, cancelFlag] {
        cancelFlag->store(true);
        dialog->setLabelText(tr("Cancelling operation..."));
        dialog->cancelButton()->setEnabled(false);
    }, Qt::DirectConnection);
    dialog->show();

    const Worker work = flow == Flow::Refresh ? workers.refresh : workers.search;
    const std::shared_ptr<Guard> windowGuard = guard;
    // The dialog keeps the tabs as they are until the flow ends.
    QSet<int> openCards;
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        if (KELDAWidget *panel = panelAt(i))
            openCards.insert(panel->comno());
    }
    auto job = [work, windowGuard, flow, dialog, cancelFlag, openCards] {
        SearchContext context;
        context.cancelFlag = cancelFlag;
        context.openCards = openCards;
        context.comnoForAddress = [windowGuard](const QString &address) {
            int number = -1;
            windowGuard->withWindow([&](MainWindow *window) { number = window->comnoForAddress(address); });
            return number;
        };
        SearchResult result;
        QString error;
        try {
            result = work(context);
        } catch (const std::exception &e) {
            error = QString::fromLocal8Bit(e.what());
        } catch (...) {
            error = QStringLiteral("Unknown error");
        }
        windowGuard->withWindow([&](MainWindow *window) {
            if (error.isEmpty()) {
                window->deliverResult(flow, dialog, result, cancelFlag);
            } else {
                QMetaObject::invokeMethod(window, [window, flow, dialog, cancelFlag, error] {
                    window->endFlowWithError(flow, dialog, cancelFlag, error);
                }, Qt::QueuedConnection);
            }
        });
    };

    try {
        workers.startThread(std::move(job));
    } catch (const std::exception &e) {
        qDebug() << "Cannot start the search thread:" << e.what();
        endFlowWithError(flow, dialog, cancelFlag,
                         tr("The search could not be started: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void MainWindow::deliverResult(Flow flow, SimpleProgressDialog *dialog, const SearchResult &result,
                               const CancelFlag &cancelFlag)
{
    disconnect(this, &MainWindow::updatePortsUI, nullptr, nullptr);
    if (flow == Flow::Refresh)
        connect(this, &MainWindow::updatePortsUI, this, &MainWindow::showRefreshResult, Qt::QueuedConnection);
    else
        connect(this, &MainWindow::updatePortsUI, this, &MainWindow::showSearchResult, Qt::QueuedConnection);
    emit updatePortsUI(dialog, result.ports, result.okPorts, cancelFlag);
}

void MainWindow::finishFlow(Flow flow, SimpleProgressDialog *dialog)
{
    // The dialog ignores close requests; done() hides it without one.
    dialog->done(QDialog::Accepted);
    dialog->deleteLater();
    if (flow == Flow::Refresh) {
        ui->pushButtonRefresh->setEnabled(true);
        if (firstRefreshPending) {
            firstRefreshPending = false;
            if (rememberedFillDue)
                fillRememberedAddress();
        }
    } else {
        ui->pushButtonSearch->setEnabled(true);
    }
}

void MainWindow::endFlowWithError(Flow flow, SimpleProgressDialog *dialog, const CancelFlag &cancelFlag,
                                  const QString &text)
{
    finishFlow(flow, dialog);
    if (!cancelFlag->load())
        showMessageBox(MessageBoxKind::Critical, tr("Error"), text);
}

void MainWindow::showRefreshResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &,
                                   const CancelFlag &cancelFlag)
{
    if (!cancelFlag->load())
        setAddressItems(ports);
    finishFlow(Flow::Refresh, dialog);
}

void MainWindow::showSearchResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &okPorts,
                                  const CancelFlag &cancelFlag)
{
    if (cancelFlag->load()) {
        finishFlow(Flow::Search, dialog);
        return;
    }
    setAddressItems(ports);
#if defined(KELDA_BUILD_NET)
    QComboBox *combo = ui->comboBoxIP;
#else
    QComboBox *combo = ui->comboBoxBoardNo;
#endif
    if (combo->count() > 0)
        combo->setCurrentIndex(0);
    finishFlow(Flow::Search, dialog);

    if (!okPorts.isEmpty()) {
        showMessageBox(MessageBoxKind::Information, tr("Information"),
                       tr("The board number of the KELDA card has been found:\n\r") + okPorts);
    } else {
#if defined(KELDA_BUILD_COM)
        showMessageBox(MessageBoxKind::Critical, tr("Error"), tr("KELDA card not found!"));
#else
        showMessageBox(MessageBoxKind::Information, tr("Information"), tr("KELDA card not found!"));
#endif
    }
}
