#pragma once

// Makes the images compiled into the window library (":/image/...") available;
// the window calls it itself, the program calls it before it sets its icon.
void initBoardPanelImages();
