#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>

class QTranslator;

// Switches the interface language at run time by installing the Qt catalogues
// of the language found in the program's directory.
class GQTranslatorManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Language language READ language WRITE setLanguage NOTIFY languageChanged)

public:
    enum Language { ZH_CN = 0,
                    EN_US = 1,
                    LAG_MAX = 2 };
    Q_ENUM(Language)

    // The process-wide manager, looking for catalogues in the program's directory.
    static GQTranslatorManager *instance();

    // An empty catalogueDir means QCoreApplication::applicationDirPath().
    explicit GQTranslatorManager(const QString &catalogueDir = QString(), QObject *parent = nullptr);
    ~GQTranslatorManager() override;

    // Source texts "Chinese", "English" in Language order; translate them in
    // the context "GQTranslatorManager" (translatedLanguageNames does).
    QStringList languageNames() const { return sourceNames; }
    QStringList translatedLanguageNames() const;

    Language language() const { return static_cast<Language>(current); }
    void setLanguage(int language);

    // Catalogue file name of a language of this build; empty for LAG_MAX and others.
    QString catalogueFileName(int language) const { return catalogues.value(language); }

    // Also loads <baseName>_zh_CN.qm or <baseName>_en_US.qm from the same
    // directory, now and at every switch: for parts that keep their texts in
    // a catalogue of their own. Adding a base twice changes nothing.
    void addCatalogue(const QString &baseName);

signals:
    // At least one catalogue of the new language was installed.
    void languageChanged();

private:
    void removeTranslators();
    bool installCompanion(const QString &baseName);
    QString catalogueDir() const;

    QStringList sourceNames;
    int current = LAG_MAX;
    QList<QTranslator *> translators;
    QMap<int, QString> catalogues;
    QString catalogueFolder;
    QStringList companions;
};
