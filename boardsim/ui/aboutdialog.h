/*
 * Declares the About box; its labels and button are child widgets it lays out.
 */
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget *parent = nullptr);

private:
    QLabel *iconLabel;
    QLabel *titleLabel;
    QLabel *versionLabel;
    QLabel *descriptionLabel;
    QLabel *copyrightLabel;
    QPushButton *closeButton;
};
