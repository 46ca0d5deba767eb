/*
 * Reads and writes the board panel's INI file through a fresh QSettings for each call, with every
 * key placed under a group by beginGroup. setValue and the language helpers all funnel into value
 * or setValues, so only setValues creates the folder, syncs and checks the write status.
 */
#include "boardpanel/common/keldasettings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace KeldaSettings {

QString filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QDir::separator()
           + QStringLiteral("KELDA.cfg");
}

QString cardGroup(int comno)
{
    return QStringLiteral("Card") + QString::number(comno);
}

bool contains(const QString &group, const QString &key)
{
    // beginGroup prefixes the key, so only a key inside that group counts; the same name in
    // another group does not.
    QSettings settings(filePath(), QSettings::IniFormat);
    settings.beginGroup(group);
    return settings.contains(key);
}

QVariant value(const QString &group, const QString &key, const QVariant &defaultValue)
{
    QSettings settings(filePath(), QSettings::IniFormat);
    settings.beginGroup(group);
    return settings.value(key, defaultValue);
}

void setValue(const QString &group, const QString &key, const QVariant &value)
{
    // A single key goes through setValues so folder creation, sync and the status check live in
    // one place.
    setValues(group, {qMakePair(key, value)});
}

void setValues(const QString &group, const QList<QPair<QString, QVariant>> &values)
{
    const QString path = filePath();
    // A first start has no configuration folder yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(group);
    for (const auto &entry : values)
        settings.setValue(entry.first, entry.second);
    settings.endGroup();
    // sync flushes now so that status() reflects this write; otherwise an error would only surface
    // when the object is destroyed, where nothing reports it.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qDebug() << "Cannot write the settings file" << path;
}

int storedLanguage()
{
    // A missing key yields the default 0, and text that is not a number also turns into 0 through
    // toInt.
    return value(QStringLiteral("Language"), QStringLiteral("CurLan"), 0).toInt();
}

void storeLanguage(int language)
{
    setValue(QStringLiteral("Language"), QStringLiteral("CurLan"), language);
}

} // namespace KeldaSettings
