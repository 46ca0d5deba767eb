// The serial build's part of MainWindow: a card is named by its serial port,
// numbered from the window's table; no address is remembered.
#include "boardpanel/app/mainwindow.h"
#include "ui_mainwindow.h"

#include "shared/dialogs/dialogs.h"

void MainWindow::setupForm()
{
    // Shared pointer to the generated form; the per-build files reach the widgets through it and
    // through form.
    ui = std::make_shared<Ui::MainWindow>();
    ui->setupUi(this);
    // The build's combo for card numbers becomes the addressCombo that the shared window code
    // fills and reads.
    form = {ui->stackedWidget, ui->tabWidget, ui->comboBoxBoardNo,
            ui->pushButtonRefresh, ui->pushButtonSearch, ui->comboBoxLanguage};
}

void MainWindow::retranslateForm()
{
    ui->retranslateUi(this);
}

QString MainWindow::libraryFileName()
{
    return QStringLiteral("libKELDA.so");
}

MainWindow::AddressFields MainWindow::addressFields() const
{
    // The serial build has a single address field, so the second field stays empty.
    return {ui->comboBoxBoardNo->currentText(), QString()};
}

QString MainWindow::emptyFieldMessage(const AddressFields &fields) const
{
    if (fields.text.isEmpty())
        return tr("Card number not selected. Please select a card number first.");
    return QString();
}

QString MainWindow::boardAddress(const AddressFields &fields) const
{
    return fields.text;
}

int MainWindow::comnoFor(const AddressFields &fields)
{
    // Gives the port the same number on each call while it stays in the window's table.
    return comnoForAddress(fields.text);
}

QString MainWindow::tabText(const AddressFields &fields, int comno) const
{
    // For example, number 2 on port ttyUSB0 gives the tab title "2-ttyUSB0".
    return QStringLiteral("%1-%2").arg(comno).arg(fields.text);
}

QIcon MainWindow::tabIcon() const
{
    return QIcon(QStringLiteral(":/image/Com.png"));
}

// Nothing is remembered in this build, so both hooks do nothing.
void MainWindow::rememberAddress(const AddressFields &) {}

void MainWindow::restoreRememberedAddress() {}

void MainWindow::on_pushButtonRefresh_clicked()
{
    startFlow(Flow::Refresh, tr("Searching for serial ports..."));
}

void MainWindow::showNothingFound()
{
    // Shown after a search in which no port answered, with no parent window.
    Dialogs::critical(nullptr, tr("Error"), tr("KELDA card not found!"));
}
