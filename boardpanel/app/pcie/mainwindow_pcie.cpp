// The PCIe build's part of MainWindow: a card is named by the number the user
// picks, which the library takes as it is; no address is remembered.
#include "boardpanel/app/mainwindow.h"
#include "ui_mainwindow.h"

#include "shared/dialogs/dialogs.h"

void MainWindow::setupForm()
{
    ui = std::make_shared<Ui::MainWindow>();
    ui->setupUi(this);
    form = {ui->stackedWidget, ui->tabWidget, ui->comboBoxBoardNo,
            ui->pushButtonRefresh, ui->pushButtonSearch, ui->comboBoxLanguage};
}

void MainWindow::retranslateForm()
{
    ui->retranslateUi(this);
}

QString MainWindow::libraryFileName()
{
    return QStringLiteral("libKELDA_PCIE.so");
}

MainWindow::AddressFields MainWindow::addressFields() const
{
    return {ui->comboBoxBoardNo->currentText(), QString()};
}

QString MainWindow::emptyFieldMessage(const AddressFields &fields) const
{
    if (fields.text.isEmpty())
        return tr("Card number not selected. Please select a card number first.");
    return QString();
}

QString MainWindow::boardAddress(const AddressFields &) const
{
    return QStringLiteral("PCIE");
}

int MainWindow::comnoFor(const AddressFields &fields)
{
    // A text that is not a number opens card 0.
    return fields.text.toInt();
}

QString MainWindow::tabText(const AddressFields &fields, int) const
{
    return fields.text;
}

QIcon MainWindow::tabIcon() const
{
    return QIcon(QStringLiteral(":/image/PCIe.png"));
}

void MainWindow::rememberAddress(const AddressFields &) {}

void MainWindow::restoreRememberedAddress() {}

void MainWindow::on_pushButtonRefresh_clicked()
{
    // The card numbers are there at once: no thread, no dialog.
    setAddressItems(CardSearch::listAddresses(SearchContext{}).ports);
    endFirstRefresh();
}

void MainWindow::showNothingFound()
{
    Dialogs::information(nullptr, tr("Information"), tr("KELDA card not found!"));
}
