#pragma once

// Registers the images compiled into this static library (":/image/..."),
// which the linker would otherwise leave out. Safe to call more than once.
void initBoardSimImages();
