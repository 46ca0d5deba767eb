/*
 * The build-independent part of the main window. It opens cards into tabs of KELDAWidget pages,
 * gives each address a card number from 0 to 15, and runs the list refresh and the card search on
 * a worker. startFlow disables the flow's button, shows a window-modal progress dialog and hands a
 * job to workers.startThread. The job reaches back through a shared Guard and queues the result
 * onto the GUI thread via updatePortsUI or endFlowWithError. Both paths end in finishFlow, which
 * also ends the first refresh that the constructor starts and releases any job held by
 * afterFirstRefresh.
 */
#include "boardpanel/app/mainwindow.h"

#include "boardpanel/app/boardpanelimages.h"
#include "boardpanel/common/gqtranslatormanager.h"
#include "boardpanel/common/keldasettings.h"
#include "boardpanel/app/moduleversion.h"
#include "boardpanel/app/simpleprogressdialog.h"
#include "platform/api/boarderrortext.h"
#include "platform/api/keldaboard.h"
#include "boardpanel/panel/keldawidget.h"
#include "boardpanel/recorder/recorderwindow.h"
#include "shared/dialogs/dialogs.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

#include <exception>
#include <mutex>
#include <thread>

// Lets a detached worker reach the window only while it exists: the window
// clears the pointer in its destructor, under the same lock the worker holds
// while it uses the window.
class MainWindow::Guard
{
public:
    explicit Guard(MainWindow *owner)
        : window(owner) {}

    // The lock is held for the whole call, so release() in the window's destructor waits until a
    // running function returns.
    template<typename Function>
    void withWindow(Function function)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (window)
            function(window);
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        window = nullptr;
    }

private:
    std::mutex mutex;
    MainWindow *window;
};

namespace {

const char applicationVersion[] = "6.25.301.1";

} // namespace

// startThread detaches the thread, so the window never waits for a worker; the Guard is what
// protects the window from a worker that outlives it.
MainWindow::Workers MainWindow::defaultWorkers()
{
    Workers defaults;
    defaults.refresh = [](const SearchContext &context) { return CardSearch::listAddresses(context); };
    defaults.search = [](const SearchContext &context) { return CardSearch::searchCards(context); };
    defaults.startThread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    return defaults;
}

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(defaultWorkers(), parent) {}

// Any worker left empty, for example when only refresh is given, falls back to the default one.
MainWindow::MainWindow(const Workers &workers, QWidget *parent)
    : QMainWindow(parent), workers(workers), guard(std::make_shared<Guard>(this))
{
    // Runs before setupForm, so that the ":/image/..." resources are available to the form and to
    // the tab icons.
    initBoardPanelImages();
    const Workers defaults = defaultWorkers();
    if (!this->workers.refresh)
        this->workers.refresh = defaults.refresh;
    if (!this->workers.search)
        this->workers.search = defaults.search;
    if (!this->workers.startThread)
        this->workers.startThread = defaults.startThread;

    setupForm();

    GQTranslatorManager *manager = GQTranslatorManager::instance();
    form.comboBoxLanguage->addItems(manager->translatedLanguageNames());
    // Selecting here emits currentIndexChanged, but the isVisible check in its slot keeps this
    // from storing the language.
    form.comboBoxLanguage->setCurrentIndex(manager->language());

    connect(form.tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::closeTab);

    // The recorder of a card: from its tab's context menu, or Ctrl+R on its page.
    QTabBar *tabBar = form.tabWidget->tabBar();
    tabBar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabBar, &QWidget::customContextMenuRequested, this, &MainWindow::showTabMenu);
    auto *recorderShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(recorderShortcut, &QShortcut::activated, this, [this] {
        // Page 1 holds the tabs and page 0 is shown while no tab is open, so the shortcut acts
        // only while a card is shown.
        if (form.stackedWidget->currentIndex() == 1)
            openRecorder(panelAt(form.tabWidget->currentIndex()));
    });

    // Set before the refresh starts, so that afterFirstRefresh holds its job until finishFlow ends
    // this refresh.
    firstRefreshPending = true;
    on_pushButtonRefresh_clicked();

    retranslateWindow();

    restoreRememberedAddress();

    // An empty path gives an empty version, and then the title has no DllVer part.
    const QString version = libraryVersionText();
    QString title = QStringLiteral("KELDA AppVer:") + QLatin1String(applicationVersion);
    if (!version.isEmpty())
        title += QStringLiteral("  DllVer:") + version;
    setWindowTitle(title);
}

MainWindow::~MainWindow()
{
    // A worker still running afterwards finds no window and drops its result; the Guard itself
    // lives on in the worker's shared pointer.
    guard->release();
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
    // Qt sends LanguageChange when translators are installed or removed, so every language switch
    // retranslates the window.
    if (event->type() == QEvent::LanguageChange)
        retranslateWindow();
    QMainWindow::changeEvent(event);
}

void MainWindow::retranslateWindow()
{
    retranslateForm();
    const QStringList names = GQTranslatorManager::instance()->translatedLanguageNames();
    // Bounded by both counts, so extra names or extra items stay as they are.
    for (int i = 0; i < names.size() && i < form.comboBoxLanguage->count(); ++i)
        form.comboBoxLanguage->setItemText(i, names.at(i));
    if (form.tabWidget->count() == 0)
        form.stackedWidget->setCurrentIndex(0);
}

int MainWindow::comnoForAddress(const QString &address)
{
    const auto found = comnoTable.constFind(address);
    if (found != comnoTable.constEnd())
        return found.value();
    // Marks the numbers 0 to 15 that are in use and hands out the lowest free one. For example,
    // with {A:0, B:2}, a new address C gets 1. If all 16 are held, it returns -1 and inserts
    // nothing.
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

void MainWindow::on_pushButtonOpen_clicked()
{
    const AddressFields fields = addressFields();
    const QString empty = emptyFieldMessage(fields);
    if (!empty.isEmpty()) {
        Dialogs::critical(nullptr, tr("Error"), empty);
        return;
    }
    const int comno = comnoFor(fields);

    // -1 (all numbers held) is passed on: the library reports it as any failure.
    const int result = iolb_board_open(boardAddress(fields).toUtf8().constData(), static_cast<unsigned short>(comno));
    if (result != 0) {
        Dialogs::critical(nullptr, tr("Failed to open"), boardErrorText(result));
    } else {
        // When a tab for this number already exists, a successful open adds no second tab.
        bool present = false;
        for (int i = 0; i < form.tabWidget->count(); ++i) {
            KELDAWidget *panel = panelAt(i);
            if (panel && panel->comno() == comno) {
                present = true;
                break;
            }
        }
        if (!present) {
            auto *panel = new KELDAWidget(comno, this);
            form.tabWidget->addTab(panel, tabIcon(), tabText(fields, comno));
            form.stackedWidget->setCurrentIndex(1);
        }
    }

    // Runs whether or not the open succeeded.
    rememberAddress(fields);
}

void MainWindow::on_pushButtonClose_clicked()
{
    // For an address with no open tab, no page matches and nothing closes.
    const int comno = comnoFor(addressFields());
    for (int i = 0; i < form.tabWidget->count(); ++i) {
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
    // Frees the number for the next new address (the PCIe build, which takes
    // the number the user picks, has nothing in the table).
    const int comno = panel->comno();
    // Erases only the first entry with this number, since comnoForAddress gives each number to one
    // address.
    for (auto it = comnoTable.begin(); it != comnoTable.end(); ++it) {
        if (it.value() == comno) {
            comnoTable.erase(it);
            break;
        }
    }
    removeTab(index);
}

KELDAWidget *MainWindow::panelAt(int index) const
{
    return qobject_cast<KELDAWidget *>(form.tabWidget->widget(index));
}

void MainWindow::showTabMenu(const QPoint &pos)
{
    QTabBar *tabBar = form.tabWidget->tabBar();
    // A guarded pointer, so the action does nothing if the page is deleted before it is triggered.
    const QPointer<KELDAWidget> panel = panelAt(tabBar->tabAt(pos));
    if (!panel)
        return;
    // Not exec(): nothing here may wait on a modal loop.
    auto *menu = new QMenu(this);
    // Lets the menu delete itself once it closes, since popup() returns at once.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(RecorderWindow::actionText()), &QAction::triggered, this, [this, panel] {
        if (panel)
            openRecorder(panel);
    });
    menu->popup(tabBar->mapToGlobal(pos));
}

void MainWindow::openRecorder(KELDAWidget *panel)
{
    if (!panel)
        return;
    // Its exports name the card by the address it was opened with, as
    // keldactl's do; the PCIe build keeps no table, its cards are PCIE<n>.
    QString address = comnoTable.key(panel->comno());
    if (address.isEmpty())
        address = QStringLiteral("PCIE%1").arg(panel->comno());
    // The recorder belongs to this window: closing the tab closes the card
    // but leaves its recording to be exported.
    RecorderWindow::openFor(panel, form.tabWidget->tabText(form.tabWidget->indexOf(panel)), address);
}

void MainWindow::removeTab(int index)
{
    // The page is taken before removeTab, because removeTab only detaches it.
    QWidget *panel = form.tabWidget->widget(index);
    form.tabWidget->removeTab(index);
    // The page closes its card in its destructor.
    delete panel;
    if (form.tabWidget->count() == 0)
        form.stackedWidget->setCurrentIndex(0);
}

void MainWindow::on_comboBoxLanguage_currentIndexChanged(int)
{
    // Filling and selecting during construction must not write anything.
    if (!isVisible())
        return;
    const int language = form.comboBoxLanguage->currentIndex();
    KeldaSettings::storeLanguage(language);
    GQTranslatorManager::instance()->setLanguage(language);
}

void MainWindow::on_pushButtonSearch_clicked()
{
    startFlow(Flow::Search, tr("Searching for KELDA..."));
}

void MainWindow::setAddressItems(const QStringList &items)
{
    // Clearing first replaces the items rather than adding to them, which also resets the
    // selection.
    form.addressCombo->clear();
    form.addressCombo->addItems(items);
}

void MainWindow::startFlow(Flow flow, const QString &text)
{
    QPushButton *button = flow == Flow::Refresh ? form.pushButtonRefresh : form.pushButtonSearch;
    button->setEnabled(false);

    // One flag per flow, shared by the cancel handler, the job and the result slot, so a late
    // result can see that it was cancelled.
    const CancelFlag cancelFlag = makeCancelFlag();
    auto *dialog = new SimpleProgressDialog(text, tr("Cancel"), 0, 0, this);
    dialog->setWindowModality(Qt::WindowModal);
    // The handler runs directly when the button is clicked; the worker sees the flag at its next
    // cancelled() check.
    connect(
        dialog->cancelButton(), &QPushButton::clicked, dialog, [this, dialog, cancelFlag] {
            cancelFlag->store(true);
            dialog->setLabelText(tr("Cancelling operation..."));
            dialog->cancelButton()->setEnabled(false);
        },
        Qt::DirectConnection);
    dialog->show();

    // The job gets copies of the worker function and of the open card numbers, and captures no
    // this pointer.
    const Worker work = flow == Flow::Refresh ? workers.refresh : workers.search;
    const std::shared_ptr<Guard> windowGuard = guard;
    // The dialog keeps the tabs as they are until the flow ends.
    QSet<int> openCards;
    for (int i = 0; i < form.tabWidget->count(); ++i) {
        if (KELDAWidget *panel = panelAt(i))
            openCards.insert(panel->comno());
    }
    auto job = [work, windowGuard, flow, dialog, cancelFlag, openCards] {
        SearchContext context;
        context.cancelFlag = cancelFlag;
        context.openCards = openCards;
        // Numbers are taken through the Guard, so the worker gets -1 once the window is gone.
        context.comnoForAddress = [windowGuard](const QString &address) {
            int number = -1;
            windowGuard->withWindow([&](MainWindow *window) { number = window->comnoForAddress(address); });
            return number;
        };
        SearchResult result;
        QString error;
        // Every exception is caught here, since one escaping a detached thread would end the
        // program through std::terminate.
        try {
            result = work(context);
        } catch (const std::exception &e) {
            error = QString::fromLocal8Bit(e.what());
        } catch (...) {
            error = QStringLiteral("Unknown error");
        }
        // If the window is gone, the result and the error are dropped; the dialog, a child of the
        // window, went with it.
        windowGuard->withWindow([&](MainWindow *window) {
            if (error.isEmpty()) {
                // Runs on the worker thread; deliverResult only emits a queued signal, so the
                // slots run on the GUI thread.
                window->deliverResult(flow, dialog, result, cancelFlag);
            } else {
                // Queued, so the dialog is finished and the error shown on the window's thread.
                QMetaObject::invokeMethod(
                    window, [window, flow, dialog, cancelFlag, error] {
                        window->endFlowWithError(flow, dialog, cancelFlag, error);
                    },
                    Qt::QueuedConnection);
            }
        });
    };

    // If no thread can be started, std::thread throws (std::system_error), and the flow ends at
    // once with its button enabled again.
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
    // Drops the earlier connection, so that exactly the one slot matching this flow receives the
    // emission.
    disconnect(this, &MainWindow::updatePortsUI, nullptr, nullptr);
    if (flow == Flow::Refresh)
        connect(this, &MainWindow::updatePortsUI, this, &MainWindow::showRefreshResult, Qt::QueuedConnection);
    else
        connect(this, &MainWindow::updatePortsUI, this, &MainWindow::showSearchResult, Qt::QueuedConnection);
    // The queued arguments are copied across threads; this needs the CancelFlag registration done
    // in main.
    emit updatePortsUI(dialog, result.ports, result.okPorts, cancelFlag);
}

void MainWindow::finishFlow(Flow flow, SimpleProgressDialog *dialog)
{
    // The dialog ignores close requests; done() hides it without one.
    dialog->done(QDialog::Accepted);
    // Deleted by the event loop, after the current event is handled.
    dialog->deleteLater();
    if (flow == Flow::Refresh) {
        form.pushButtonRefresh->setEnabled(true);
        // Any ending of a refresh, whether done, cancelled or failed, ends the wait for the first
        // one.
        endFirstRefresh();
    } else {
        form.pushButtonSearch->setEnabled(true);
    }
}

void MainWindow::endFirstRefresh()
{
    if (!firstRefreshPending)
        return;
    firstRefreshPending = false;
    if (firstRefreshJob) {
        // The job is taken out before it runs, so it runs only once.
        const std::function<void()> job = std::move(firstRefreshJob);
        firstRefreshJob = nullptr;
        job();
    }
}

void MainWindow::afterFirstRefresh(std::function<void()> job)
{
    // The first list refresh replaces the combo's items: what goes into the
    // combo before it ends would be lost.
    if (firstRefreshPending)
        firstRefreshJob = std::move(job);
    else
        job();
}

void MainWindow::endFlowWithError(Flow flow, SimpleProgressDialog *dialog, const CancelFlag &cancelFlag,
                                  const QString &text)
{
    finishFlow(flow, dialog);
    // After a cancel, the error is not shown.
    if (!cancelFlag->load())
        Dialogs::critical(nullptr, tr("Error"), text);
}

void MainWindow::showRefreshResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &,
                                   const CancelFlag &cancelFlag)
{
    // A cancelled refresh keeps the old items, but its button is enabled again.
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
    if (form.addressCombo->count() > 0)
        form.addressCombo->setCurrentIndex(0);
    // The progress dialog is finished before the message box opens, so the two are never shown
    // together.
    finishFlow(Flow::Search, dialog);

    // okPorts is non-empty only if addFound ran at least once.
    if (!okPorts.isEmpty()) {
        Dialogs::information(nullptr, tr("Information"),
                             tr("The board number of the KELDA card has been found:\n\r") + okPorts);
    } else {
        showNothingFound();
    }
}
