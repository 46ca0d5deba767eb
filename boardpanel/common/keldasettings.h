#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

// Access to the board panel's settings file "KELDA.cfg". There is no
// long-lived settings object: every call opens the file for that one read or
// write and lets it go, so each change is on disk when the call returns.
namespace KeldaSettings {

// <AppConfigLocation>/KELDA.cfg; follows the application name, so each build
// keeps its own file.
QString filePath();

// Group of the per-card values: "Card" followed by the card number.
QString cardGroup(int comno);

bool contains(const QString &group, const QString &key);
QVariant value(const QString &group, const QString &key, const QVariant &defaultValue = QVariant());
void setValue(const QString &group, const QString &key, const QVariant &value);
// Several keys of one group in one opening of the file, written in list order.
void setValues(const QString &group, const QList<QPair<QString, QVariant>> &values);

// The language the program starts in ("CurLan" under "Language"): a
// GQTranslatorManager::Language, Chinese (0) when none was ever chosen.
int storedLanguage();
void storeLanguage(int language);

} // namespace KeldaSettings
