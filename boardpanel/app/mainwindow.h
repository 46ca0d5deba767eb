#pragma once

#include "boardpanel/app/cancelflag.h"
#include "boardpanel/app/cardsearch.h"

#include <QIcon>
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
class QComboBox;
class QPoint;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class SimpleProgressDialog;

// The board panel's window: names a card by address, opens it as a tab holding
// its I/O page, closes it again, and fills the address list by a refresh or a
// search that run on background threads behind a progress dialog.
//
// mainwindow.cpp holds what the three builds share. Each build's folder (net/,
// com/, pcie/) holds its form and mainwindow_<build>.cpp, which defines the
// functions listed under "The build's part" below.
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
    // The library file name looked for among the loaded modules (the build's part).
    static QString libraryFileName();

signals:
    void updatePortsUI(SimpleProgressDialog *dialog, QStringList ports, QString okPorts, CancelFlag cancelFlag);

public slots:
    void showSearchResult(SimpleProgressDialog *dialog, const QStringList &ports, const QString &okPorts,
                          const CancelFlag &cancelFlag);

private slots:
    // The build's part: a refresh flow, or the list at once.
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
    enum class Flow { Refresh,
                      Search };
    class Guard;

    // The widgets of the form that the shared code uses; every build's form
    // has them.
    struct FormWidgets
    {
        QStackedWidget *stackedWidget = nullptr;
        QTabWidget *tabWidget = nullptr;
        QComboBox *addressCombo = nullptr;
        QPushButton *pushButtonRefresh = nullptr;
        QPushButton *pushButtonSearch = nullptr;
        QComboBox *comboBoxLanguage = nullptr;
    };

    // The address widgets' texts, read once per operation: the address
    // combo's text and, in the network build, the port.
    struct AddressFields
    {
        QString text;
        QString port;
    };

    // The build's part.
    void setupForm();
    void retranslateForm();
    AddressFields addressFields() const;
    // The message for an empty field; empty when every field is filled.
    QString emptyFieldMessage(const AddressFields &fields) const;
    // The address text passed to iolb_board_open.
    QString boardAddress(const AddressFields &fields) const;
    int comnoFor(const AddressFields &fields);
    QString tabText(const AddressFields &fields, int comno) const;
    QIcon tabIcon() const;
    void rememberAddress(const AddressFields &fields);
    void restoreRememberedAddress();
    void showNothingFound();

    void retranslateWindow();
    void startFlow(Flow flow, const QString &text);
    void deliverResult(Flow flow, SimpleProgressDialog *dialog, const SearchResult &result,
                       const CancelFlag &cancelFlag);
    void endFlowWithError(Flow flow, SimpleProgressDialog *dialog, const CancelFlag &cancelFlag,
                          const QString &text);
    void finishFlow(Flow flow, SimpleProgressDialog *dialog);
    // The list refresh that the constructor starts has ended: runs what
    // waited for it.
    void endFirstRefresh();
    // Runs job once that first refresh has filled the list (at once if it has).
    void afterFirstRefresh(std::function<void()> job);
    void setAddressItems(const QStringList &items);
    KELDAWidget *panelAt(int index) const;
    void removeTab(int index);
    void showTabMenu(const QPoint &pos);
    void openRecorder(KELDAWidget *panel);

    // Made by the build's part, which alone knows the form's type; the
    // shared pointer deletes it with the deleter made there.
    std::shared_ptr<Ui::MainWindow> ui;
    FormWidgets form;
    QMap<QString, int> comnoTable;
    Workers workers;
    std::shared_ptr<Guard> guard;
    bool firstRefreshPending = false;
    std::function<void()> firstRefreshJob;
};
