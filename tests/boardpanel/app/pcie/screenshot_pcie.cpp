// The PCIe build's card for the screenshot: the library's emulated card 0.
#include "tests/boardpanel/app/screenshot.h"

#include "boardpanel/app/mainwindow.h"

#include <QComboBox>

std::function<void()> prepareCard(MainWindow &window)
{
    window.findChild<QComboBox *>(QStringLiteral("comboBoxBoardNo"))->setCurrentIndex(0);
    return {};
}
