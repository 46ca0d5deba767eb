#pragma once

#include <functional>

class MainWindow;

// The build's part of the screenshot program (net/, com/, pcie/): makes a card
// ready for "Open" and names it in the window's address widgets. What it
// returns, if anything, undoes that before the program ends.
std::function<void()> prepareCard(MainWindow &window);
