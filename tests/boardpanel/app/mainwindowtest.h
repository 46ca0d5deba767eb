#pragma once

// The cases of the board panel's window that every build runs, against the
// fake board access library with scripted search workers. Each build's test
// part (net/, com/, pcie/) derives from MainWindowTest, says how the build
// names a card and what it shows, and adds the build's own cases.

#include "boardpanel/app/mainwindow.h"
#include "shared/dialogs/dialogs.h"
#include "tests/support/scopeddialogs.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QComboBox;

struct Box
{
    Dialogs::Kind kind;
    QString title;
    QString text;
};

// A worker that returns a fixed result.
MainWindow::Worker returning(const QStringList &ports, const QString &okPorts = QString());

// A worker that waits until the flow is cancelled or released.
struct Gate
{
    std::atomic<bool> released{false};
    std::atomic<bool> sawCancel{false};
};
MainWindow::Worker waitingOn(std::shared_ptr<Gate> gate, const QStringList &ports,
                             const QString &okPorts = QString());

class MainWindowTest : public QObject
{
    Q_OBJECT

public:
    explicit MainWindowTest(const char *addressComboName, QObject *parent = nullptr);

protected:
    // What the user types to name a card: the address combo's text and, in
    // the network build, the port.
    struct Card
    {
        QString text;
        QString port;
    };

    // The build under test.
    virtual void setAddress(MainWindow &window, const Card &card);
    // The address text "Open" passes to iolb_board_open.
    virtual QByteArray libraryAddress(const Card &card) const = 0;
    // The card number "Open" passes for the card.
    virtual int comnoOf(MainWindow &window, const Card &card) = 0;
    // Distinct cards of the build, by index.
    virtual Card sampleCard(int index) const = 0;
    // Rows of emptyFieldsAreRejected: address, port, message.
    virtual void addEmptyFieldRows() = 0;
    // Kind and title of the box for a search that finds nothing.
    virtual Box nothingFoundBox() const = 0;
    // Whether the list refresh runs on a thread behind a progress dialog.
    virtual bool refreshesInBackground() const = 0;
    // Whether "Open" stores the address for the next start.
    virtual bool remembersAddress() const = 0;
    // The icon of a card's tab.
    virtual QString tabIconFile() const = 0;

    std::unique_ptr<MainWindow> makeWindow(MainWindow::Workers workers = {});
    QComboBox *addressCombo(MainWindow &window) const;

    // Made afresh for each test function.
    std::unique_ptr<ScopedDialogs> dialogs;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formMatchesBuild();
    void comnoForAddressHandsOutLowestFree();
    void emptyFieldsAreRejected_data();
    void emptyFieldsAreRejected();
    void failedOpenShowsLibraryText();
    void openRemembersAddress();
    void tabIconMatchesBuild();
    void homePageAfterLastTab();
    void languageWrittenOnlyByUser();

    void progressDialogShape();
    void progressDialogIgnoresEscapeAndClose();
    void progressDialogDrags();
    void cancelledSearchKeepsCombo();
    void searchReportsCards_data();
    void searchReportsCards();
    void searchFindsNothing();
    void searchClientFailure();
    void threadCannotStart();
    void openAgainKeepsTheTab_data();
    void openAgainKeepsTheTab();
    void recorderFromTabMenuAndShortcut();
    void closingTabKeepsRecording();

    void moduleVersionText_data();
    void moduleVersionText();
    void versionTitle();

private:
    const char *addressComboName;
};
