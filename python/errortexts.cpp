// Writes the board panel's error texts (untranslated) and card types as JSON
// for the Python module, so that they have one source: {"codes": {"-26": ...,
// "26": ...}, "other": "Error Code(%1)", "card_types": {"7": ["32In32Out",
// 32, 32], ...}}.

#include "platform/api/boarderrortext.h"
#include "platform/api/cardkind.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
        return 2;
    }
    // Codes beyond the table have no message; the most negative code stands
    // for all of them, its number made the placeholder.
    constexpr int tableEnd = 27;
    QJsonObject codes;
    for (int code = -(tableEnd - 1); code < tableEnd; ++code)
        codes.insert(QString::number(code), boardErrorText(code));
    QString other = boardErrorText(INT_MIN);
    other.replace(QString::number(INT_MIN), QStringLiteral("%1"));

    // The type code is one byte.
    QJsonObject cardTypes;
    for (int code = 0; code < 256; ++code) {
        if (const CardKind *kind = findCardKind(code))
            cardTypes.insert(QString::number(code),
                             QJsonArray{QString::fromLatin1(kind->name), kind->inputs, kind->outputs});
    }

    QJsonObject root;
    root.insert(QStringLiteral("codes"), codes);
    root.insert(QStringLiteral("other"), other);
    root.insert(QStringLiteral("card_types"), cardTypes);
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QJsonDocument(root).toJson()) < 0 || !file.flush()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
