#pragma once

#include <QString>

class QTranslator;

// The translated message of a board access library error code (context "Global").
QString boardErrorText(int code);
// The same through translator alone, whatever the program installed; the
// English text when translator is null. For a server that answers each
// client in its own language.
QString boardErrorText(int code, const QTranslator *translator);
