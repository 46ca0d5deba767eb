// The network build's part of MainWindow: a card is named by IP address and
// port, numbered from the window's table, and the last address is remembered.
#include "boardpanel/app/mainwindow.h"
#include "ui_mainwindow.h"

#include "boardpanel/common/keldasettings.h"
#include "shared/dialogs/dialogs.h"

#include <QLineEdit>
#include <QTimer>

void MainWindow::setupForm()
{
    // The form must exist before form is filled, because the shared code reaches the widgets only
    // through form, and here the address combo is the IP combo.
    ui = std::make_shared<Ui::MainWindow>();
    ui->setupUi(this);
    form = {ui->stackedWidget, ui->tabWidget, ui->comboBoxIP,
            ui->pushButtonRefresh, ui->pushButtonSearch, ui->comboBoxLanguage};
}

void MainWindow::retranslateForm()
{
    ui->retranslateUi(this);
}

QString MainWindow::libraryFileName()
{
    return QStringLiteral("libKELDA_Net.so");
}

MainWindow::AddressFields MainWindow::addressFields() const
{
    return {ui->comboBoxIP->currentText(), ui->lineEditPort->text()};
}

QString MainWindow::emptyFieldMessage(const AddressFields &fields) const
{
    // The IP is checked before the port, so when both are empty only the IP message shows.
    if (fields.text.isEmpty())
        return tr("The IP address cannot be empty.");
    if (fields.port.isEmpty())
        return tr("The Port cannot be empty.");
    return QString();
}

QString MainWindow::boardAddress(const AddressFields &fields) const
{
    return fields.text + QLatin1Char(':') + fields.port;
}

int MainWindow::comnoFor(const AddressFields &fields)
{
    return comnoForAddress(boardAddress(fields));
}

QString MainWindow::tabText(const AddressFields &fields, int comno) const
{
    return QStringLiteral("%1-%2").arg(comno).arg(fields.text);
}

QIcon MainWindow::tabIcon() const
{
    return QIcon(QStringLiteral(":/image/Com.png"));
}

void MainWindow::rememberAddress(const AddressFields &fields)
{
    // Whether the open succeeded or not.
    KeldaSettings::setValues(QStringLiteral("CardLast"),
                             {{QStringLiteral("IP"), fields.text}, {QStringLiteral("Port"), fields.port}});
}

void MainWindow::restoreRememberedAddress()
{
    const QString ip = KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("IP")).toString();
    if (!ip.isEmpty()) {
        const int index = ui->comboBoxIP->findText(ip, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0) {
            ui->comboBoxIP->setCurrentIndex(index);
        } else {
            // An IP that is not in the list is put in as edit text with no item selected. This
            // happens only after the first refresh has ended, and no sooner than 100 ms later.
            QTimer::singleShot(100, this, [this, ip] {
                afterFirstRefresh([this, ip] {
                    ui->comboBoxIP->setCurrentIndex(-1);
                    ui->comboBoxIP->setEditText(ip);
                    if (QLineEdit *edit = ui->comboBoxIP->lineEdit())
                        edit->deselect();
                });
            });
        }
    }
    // The port is restored whether or not an IP was remembered.
    ui->lineEditPort->setText(KeldaSettings::value(QStringLiteral("CardLast"), QStringLiteral("Port")).toString());
}

void MainWindow::on_pushButtonRefresh_clicked()
{
    // Runs on a background thread behind a progress dialog that shows this label.
    startFlow(Flow::Refresh, tr("Searching for IP..."));
}

void MainWindow::showNothingFound()
{
    Dialogs::information(nullptr, tr("Information"), tr("KELDA card not found!"));
}
