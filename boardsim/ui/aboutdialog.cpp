#include "boardsim/ui/aboutdialog.h"
#include "boardsim/ui/boardsimimages.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

AboutDialog::AboutDialog(QWidget *parent)
    : QDialog(parent)
    , iconLabel(new QLabel(this))
    , titleLabel(new QLabel(QStringLiteral("BoardSim"), this))
    , versionLabel(new QLabel(tr("Version 5.0.1"), this))
    , descriptionLabel(new QLabel(tr("This is a software tool designed for simulating KELDA cards, "
                                     "enabling faster development and testing."),
                                  this))
    , copyrightLabel(new QLabel(tr("Copyright (C) 2026 the KELDA suite developers"), this))
    , closeButton(new QPushButton(tr("Close"), this))
{
    // The icon below comes from ":/image" resources, so they must be registered before the pixmap
    // is loaded.
    initBoardSimImages();
    setWindowTitle(tr("About"));
    setFixedSize(400, 300);

    iconLabel->setPixmap(QPixmap(QStringLiteral(":/image/BoardSim.ico"))
                             .scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(16);
    // 75 is QFont::Bold on Qt 5's weight scale.
    titleFont.setWeight(75);
    titleLabel->setFont(titleFont);

    descriptionLabel->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 20, 20, 20);
    for (QLabel *label : {iconLabel, titleLabel, versionLabel, descriptionLabel, copyrightLabel}) {
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    // The stretch takes all spare height, so the labels stay at the top and the button at the
    // bottom.
    layout->addStretch();
    layout->addWidget(closeButton, 0, Qt::AlignCenter);

    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
}
