#pragma once

#include <QString>

// The translated message of a board access library error code (context "Global").
QString boardErrorText(int code);
