/*
 * Switches the application's translation between Chinese and English by installing QTranslator
 * objects for the build's catalogue and for any companion catalogues added later. setLanguage
 * first removes every translator installed before. It then loads each file in the catalogue folder
 * whose name contains the chosen catalogue name, then the companions, and emits languageChanged if
 * at least one of them was installed. The translators are children of the manager and are listed
 * in translators, so removeTranslators can uninstall and delete them.
 */
#include "boardpanel/common/gqtranslatormanager.h"

#include "boardpanel/common/buildtraits.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QTranslator>

GQTranslatorManager *GQTranslatorManager::instance()
{
    static GQTranslatorManager manager;
    return &manager;
}

GQTranslatorManager::GQTranslatorManager(const QString &catalogueDir, QObject *parent)
    : QObject(parent), sourceNames{QStringLiteral(QT_TRANSLATE_NOOP("GQTranslatorManager", "Chinese")), QStringLiteral(QT_TRANSLATE_NOOP("GQTranslatorManager", "English"))}, catalogueFolder(catalogueDir)
{
    const QString base = QLatin1String(buildTraits().catalogueBase);
    catalogues.insert(ZH_CN, base + QStringLiteral("_zh_CN.qm"));
    catalogues.insert(EN_US, base + QStringLiteral("_en_US.qm"));
}

GQTranslatorManager::~GQTranslatorManager()
{
    removeTranslators();
}

QStringList GQTranslatorManager::translatedLanguageNames() const
{
    QStringList names;
    for (const QString &name : sourceNames)
        names << QCoreApplication::translate("GQTranslatorManager", name.toUtf8().constData());
    return names;
}

void GQTranslatorManager::setLanguage(int language)
{
    // Picking the current language again, or a number without a catalogue, changes nothing and
    // leaves the installed translators in place.
    if (language == current || !catalogues.contains(language))
        return;
    current = language;
    removeTranslators();

    const QString catalogue = catalogues.value(language);
    const QDir dir(catalogueDir());
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    bool installed = false;
    for (const QFileInfo &file : files) {
        // This is a substring match, so more than one file can be installed, e.g. files whose
        // names carry more text around BoardPanel_Net_zh_CN.qm.
        if (!file.fileName().contains(catalogue))
            continue;
        auto *translator = new QTranslator(this);
        // The translator is listed even when loading fails, so removeTranslators still deletes it.
        translators.append(translator);
        if (translator->load(file.absoluteFilePath()) && QCoreApplication::installTranslator(translator))
            installed = true;
        else
            qDebug() << "Cannot load the catalogue" << file.absoluteFilePath();
    }
    for (const QString &companion : qAsConst(companions))
        installed = installCompanion(companion) || installed;
    if (installed)
        emit languageChanged();
}

void GQTranslatorManager::addCatalogue(const QString &baseName)
{
    if (companions.contains(baseName))
        return;
    companions.append(baseName);
    // While current names no catalogue, the companion is only recorded, and the next setLanguage
    // installs it.
    if (catalogues.contains(current) && installCompanion(baseName))
        emit languageChanged();
}

QString GQTranslatorManager::catalogueDir() const
{
    return catalogueFolder.isEmpty() ? QCoreApplication::applicationDirPath() : catalogueFolder;
}

bool GQTranslatorManager::installCompanion(const QString &baseName)
{
    // Any language other than ZH_CN takes the English suffix.
    const QString suffix = current == ZH_CN ? QStringLiteral("_zh_CN.qm") : QStringLiteral("_en_US.qm");
    const QString path = QDir(catalogueDir()).absoluteFilePath(baseName + suffix);
    if (!QFileInfo::exists(path))
        return false;
    auto *translator = new QTranslator(this);
    translators.append(translator);
    if (translator->load(path) && QCoreApplication::installTranslator(translator))
        return true;
    qDebug() << "Cannot load the catalogue" << path;
    return false;
}

void GQTranslatorManager::removeTranslators()
{
    // The process-wide manager outlives the application object.
    const bool haveApplication = QCoreApplication::instance() != nullptr;
    for (QTranslator *translator : qAsConst(translators)) {
        if (haveApplication)
            QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    translators.clear();
}
