#pragma once

#include "cancelflag.h"
#include "cardsearch.h"

#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Ui {
class MainWindow;
}
class KELDAWidget;
class SimpleProgressDialog;

// The board panel's window: names a card by address, opens it as a tab holding
// its I/O page, closes it again, and fills the address list by a refresh or a
// search that run on background threads behind a progress dialog.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    using Worker = std::function<SearchResult(const SearchContext &context)>;
    // Runs a job on a new thread that nobody joins; throws std::system_error
    // (or another std::exception) when no thread can be started.
    using ThreadStarter = std::function<void(std::function<void()> job)>;

    // The background work of the window; the defaults are the build's own.
    struct Workers
    {
        Worker refresh;
        Worker search;
        ThreadStarter startThread;
    };
    static Workers defaultWorkers();

    explicit MainWindow(QWidget *parent = nullptr);
    MainWindow(const Workers &workers, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The card number for an address text: the one it holds, else the lowest
    // free one, recorded for it; -1 when all 16 are held.
    int comnoForAddress(const QString &address);

    // The version of the build's board access library as loaded in this process.
    static QString libraryVersionText();
    // The library file name looked for among the loaded modules.
    static QString libraryFileName();

signals:
    void updatePortsUI(SimpleProgressDialog *dialog, QStringList ports, QString okPorts, CancelFlag cancelFlag);

public slots:
    void showSearchResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &okPorts,
                          const CancelFlag &cancelFlag);

private slots:
    void on_pushButtonRefresh_clicked();
    void on_pushButtonOpen_clicked();
    void on_pushButtonClose_clicked();
    void on_pushButtonSearch_clicked();
    void on_comboBoxLanguage_currentIndexChanged(int index);
    void closeTab(int index);
    void showRefreshResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &okPorts,
                           const CancelFlag &cancelFlag);

protected:
    void changeEvent(QEvent *event) override;

private:
    enum class Flow { Refresh, Search };
    class Guard;

    void retranslateWindow();
    void startFlow(Flow flow);
    void deliverResult(Flow flow, SimpleProgressDialog *dialog, const SearchResult &result,
                       const CancelFlag &cancelFlag);
    void endFlowWithError(Flow flow, SimpleProgressDialog *dialog, const CancelFlag &cancelFlag,
                          const QString &text);
    void finishFlow(Flow flow, SimpleProgressDialog *dialog);
    void setAddressItems(const QStringList &items);
    int comnoFromWidgets();
    KELDAWidget *panelAt(int index) const;
    void removeTab(int index);
    void restoreRememberedAddress();
    void fillRememberedAddress();
#if defined(KELDA_BUILD_PCIE)
    void fillCardNumbers();
#endif

    std::unique_ptr<Ui::MainWindow> ui;
    QMap<QString, int> comnoTable;
    Workers workers;
    std::shared_ptr<Guard> guard;
    QString rememberedIP;
    bool firstRefreshPending = false;
    bool rememberedFillDue = false;
};
