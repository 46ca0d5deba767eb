/*
 * Turns a board library error code into "Error Code(n):message" text, looking the message up in a
 * table indexed by the code's absolute value and translating it in the "Global" context. The
 * translation comes either from the application's installed translators or from one translator
 * passed in. Codes past the table give "Error Code(n)" alone.
 */
#include "platform/api/boarderrortext.h"

#include <QCoreApplication>
#include <QTranslator>

#include <functional>

namespace {

// The position is the code's absolute value. An empty entry is a code with no message and prints
// as "Error Code(n):" with nothing after the colon. QT_TRANSLATE_NOOP only marks strings for
// extraction; translation happens at call time.
const char *const messages[] = {
    QT_TRANSLATE_NOOP("Global", "Success"),
    QT_TRANSLATE_NOOP("Global", "The value of comno exceeds the maximum number of boards 0<=comno<=15"),
    QT_TRANSLATE_NOOP("Global", "Failed to open board: The port does not exist or is already in use"),
    "",
    QT_TRANSLATE_NOOP("Global", "The board has not been opened, meaning the iolb_board_open function has not been called."),
    QT_TRANSLATE_NOOP("Global", "The secondevery parameter in iolb_set_delayOff() is incorrect."),
    QT_TRANSLATE_NOOP("Global", "The comno has already been used in iolb_board_open()."),
    "",
    "",
    "",
    "",
    "",
    "",
    QT_TRANSLATE_NOOP("Global", "Failed to create pulse generator"),
    QT_TRANSLATE_NOOP("Global", "Pulse generator not created"),
    QT_TRANSLATE_NOOP("Global", "Operation timeout"),
    QT_TRANSLATE_NOOP("Global", "bitno Error"),
    QT_TRANSLATE_NOOP("Global", "The number of pulse generators exceeds the maximum limit (8 units)."),
    QT_TRANSLATE_NOOP("Global", "Retrieve the ADC (by calling the function iolb_board_getadc) within the KEL_DA_CALLBACK function."),
    "",
    "",
    QT_TRANSLATE_NOOP("Global", "Not ready"),
    QT_TRANSLATE_NOOP("Global", "Write Failure"),
    QT_TRANSLATE_NOOP("Global", "Read failure"),
    QT_TRANSLATE_NOOP("Global", "Write Timeout"),
    QT_TRANSLATE_NOOP("Global", "This feature is not supported."),
    QT_TRANSLATE_NOOP("Global", "Unknown error"),
};
constexpr qint64 messageCount = sizeof(messages) / sizeof(messages[0]);
// Catches a line dropped from or added to the table, which would shift every later message to the
// wrong code.
static_assert(messageCount == 27, "one message per code 0 to 26");

QString errorText(int code, const std::function<QString(const char *)> &translate)
{
    // Widened first: the most negative int has no int absolute value.
    const qint64 index = qAbs(static_cast<qint64>(code));
    // Example: code -15 gives index 15, the "Operation timeout" entry, and prints "Error
    // Code(-15):Operation timeout" with the sign kept.
    if (index < messageCount) {
        const char *message = messages[index];
        const QString text = *message ? translate(message) : QString();
        return translate(QT_TRANSLATE_NOOP("Global", "Error Code(%1):%2")).arg(code).arg(text);
    }
    return translate(QT_TRANSLATE_NOOP("Global", "Error Code(%1)")).arg(code);
}

} // namespace

QString boardErrorText(int code)
{
    return errorText(code, [](const char *source) { return QCoreApplication::translate("Global", source); });
}

QString boardErrorText(int code, const QTranslator *translator)
{
    return errorText(code, [translator](const char *source) {
        const QString text = translator ? translator->translate("Global", source) : QString();
        // An empty translation, including the one a null translator gives, falls back to the
        // English source text.
        return text.isEmpty() ? QString::fromUtf8(source) : text;
    });
}
