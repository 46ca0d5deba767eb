// Writes the board panel's error texts (untranslated) as JSON for the Python
// module, so that they have one source: {"codes": {"-26": ..., "26": ...},
// "other": "Error Code(%1)"}.

#include "boarderrortext.h"

#include <QFile>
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

    QJsonObject root;
    root.insert(QStringLiteral("codes"), codes);
    root.insert(QStringLiteral("other"), other);
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QJsonDocument(root).toJson()) < 0 || !file.flush()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
