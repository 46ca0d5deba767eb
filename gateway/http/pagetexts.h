#pragma once

#include <QJsonObject>
#include <QString>
#include <QTranslator>

#include <mutex>

// The status page's languages: English, and Chinese from the gateway's own
// catalogue (compiled into the binary). The page and the API answer in the
// language the browser asks for; the gateway's log stays in English.
// Making one registers the page's resources (page files and catalogue).
class PageTexts
{
public:
    enum class Language { English,
                          Chinese };

    PageTexts();

    // From an Accept-Language header ("zh-CN,zh;q=0.9,en;q=0.8"), or a
    // ?lang= value: the supported language the client ranks highest, English
    // when it names neither.
    static Language pick(const QString &acceptLanguage);
    // "en", "zh-CN": the page's lang attribute.
    static QString code(Language language);

    // source translated in the context "StatusPage".
    QString tr(Language language, const char *source) const;
    // The board panel's text of a library status ("Error Code(21):Not ready").
    QString errorText(Language language, int status) const;
    // Every text the page shows, by key, for /api/texts.
    QJsonObject page(Language language) const;

    bool hasChinese() const { return chineseLoaded; }

private:
    QTranslator chinese;
    bool chineseLoaded = false;
    // QTranslator is reentrant, not thread-safe.
    mutable std::mutex mutex;
};
