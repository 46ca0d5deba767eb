/*
 * A process-wide manager that switches the application's language by installing Qt translators.
 * The constructor maps each language index to a catalogue file name built from the build's
 * catalogue base. setLanguage removes the translators it installed before, then installs every
 * file in the catalogue folder whose name contains the chosen catalogue's name. It emits
 * languageChanged only if at least one translator was installed. The translators are children of
 * the manager and are deleted by removeTranslators, including when the manager is destroyed.
 */
#include "gqtranslatormanager.h"

#include "buildtraits.h"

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
    : QObject(parent),
      m_languageNames{QStringLiteral(QT_TRANSLATE_NOOP("GQTranslatorManager", "Chinese")),
                      QStringLiteral(QT_TRANSLATE_NOOP("GQTranslatorManager", "English"))},
      m_catalogueDir(catalogueDir)
{
    const QString base = QLatin1String(buildTraits().catalogueBase);
    // The index order must match m_languageNames, because the language combo uses the same index
    // for both.
    m_catalogues.insert(ZH_CN, base + QStringLiteral("_zh_CN.qm"));
    m_catalogues.insert(EN_US, base + QStringLiteral("_en_US.qm"));
}

GQTranslatorManager::~GQTranslatorManager()
{
    removeTranslators();
}

QStringList GQTranslatorManager::translatedLanguageNames() const
{
    QStringList names;
    for (const QString &name : m_languageNames)
        names << QCoreApplication::translate("GQTranslatorManager", name.toUtf8().constData());
    return names;
}

void GQTranslatorManager::setLanguage(int language)
{
    // Choosing the current language again, or an index with no catalogue, changes nothing and
    // emits nothing.
    if (language == m_language || !m_catalogues.contains(language))
        return;
    m_language = language;
    removeTranslators();

    const QString catalogue = m_catalogues.value(language);
    // With no folder given, the catalogues are looked for next to the executable.
    const QDir dir(m_catalogueDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_catalogueDir);
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    bool installed = false;
    for (const QFileInfo &file : files) {
        // This is a substring match, so every file whose name contains the catalogue name is
        // loaded, in case-insensitive name order.
        if (!file.fileName().contains(catalogue))
            continue;
        auto *translator = new QTranslator(this);
        // Kept in the list even if loading fails, so that removeTranslators deletes it.
        m_translators.append(translator);
        if (translator->load(file.absoluteFilePath()) && QCoreApplication::installTranslator(translator))
            installed = true;
        else
            qDebug() << "Cannot load the catalogue" << file.absoluteFilePath();
    }
    // The old translators are removed even when none of the new ones installs; only the signal is
    // skipped.
    if (installed)
        emit languageChanged();
}

void GQTranslatorManager::removeTranslators()
{
    // The process-wide manager outlives the application object.
    const bool haveApplication = QCoreApplication::instance() != nullptr;
    // Translators are removed from the application only while it exists, but they are deleted in
    // either case.
    for (QTranslator *translator : qAsConst(m_translators)) {
        if (haveApplication)
            QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    m_translators.clear();
}
