#include "tests/boardpanel/app/screenshot.h"

// The serial build opens the port the list shows first, as it is.
std::function<void()> prepareCard(MainWindow &)
{
    return {};
}
