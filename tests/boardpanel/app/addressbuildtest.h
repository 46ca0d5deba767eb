#pragma once

#include "tests/boardpanel/app/mainwindowtest.h"

// The cases of the network and serial builds, which name a card by an address
// text, give it a number from the window's table and list the addresses on a
// background thread behind a progress dialog.
class AddressBuildTest : public MainWindowTest
{
    Q_OBJECT

public:
    using MainWindowTest::MainWindowTest;

protected:
    int comnoOf(MainWindow &window, const Card &card) override;
    bool refreshesInBackground() const override { return true; }
    QString tabIconFile() const override { return QStringLiteral(":/image/Com.png"); }
    // The text of the refresh's progress dialog.
    virtual QString refreshText() const = 0;

private slots:
    void openAddsTabsWithNumbers();
    void closeAndTabClose();
    void seventeenthAddressPassesMinusOne();
    void refreshFillsCombo();
};
