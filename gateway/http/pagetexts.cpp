/*
 * Supplies the status page's words in English or Simplified Chinese. pick chooses a language from
 * an Accept-Language header, and page builds a key-to-text object from the table. tr and errorText
 * look texts up in a Qt translator loaded once from the bundled resources. They fall back to the
 * English source when the catalogue did not load or has no entry. Connection threads share the
 * translator, so every lookup holds the mutex.
 */
#include "gateway/http/pagetexts.h"

#include "platform/api/boarderrortext.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <utility>

// A static library's resources are registered by hand, once.
static void initPageResources()
{
    // call_once makes sure the resources are registered only once, however many PageTexts are
    // built or threads construct them.
    static std::once_flag once;
    std::call_once(once, [] {
        Q_INIT_RESOURCE(statuspage);
        Q_INIT_RESOURCE(statuspage_i18n);
    });
}

namespace {

// key is what page.js asks for; source is the English text and also the translation key in the
// "StatusPage" context, since QT_TRANSLATE_NOOP only marks the literal for extraction.
struct PageText
{
    const char *key;
    const char *source;
};

// The page's own words; page.js finds them by key.
const PageText pageTexts[] = {
    {"title", QT_TRANSLATE_NOOP("StatusPage", "KELDA gateway")},
    {"live", QT_TRANSLATE_NOOP("StatusPage", "Live")},
    {"reconnecting", QT_TRANSLATE_NOOP("StatusPage", "Reconnecting…")},
    {"tooManyViewers", QT_TRANSLATE_NOOP("StatusPage", "Too many live viewers: the page does not update. Reload later.")},
    {"noCards", QT_TRANSLATE_NOOP("StatusPage", "No cards are configured.")},
    {"cards", QT_TRANSLATE_NOOP("StatusPage", "%1 cards")},
    {"linkUp", QT_TRANSLATE_NOOP("StatusPage", "Link up")},
    {"linkDown", QT_TRANSLATE_NOOP("StatusPage", "Link down")},
    {"address", QT_TRANSLATE_NOOP("StatusPage", "Address")},
    {"unit", QT_TRANSLATE_NOOP("StatusPage", "Unit ID")},
    {"frame", QT_TRANSLATE_NOOP("StatusPage", "Frame")},
    {"rate", QT_TRANSLATE_NOOP("StatusPage", "Reports/s")},
    {"type", QT_TRANSLATE_NOOP("StatusPage", "Type")},
    {"firmware", QT_TRANSLATE_NOOP("StatusPage", "Firmware")},
    {"inputs", QT_TRANSLATE_NOOP("StatusPage", "Inputs")},
    {"outputs", QT_TRANSLATE_NOOP("StatusPage", "Outputs")},
    {"group", QT_TRANSLATE_NOOP("StatusPage", "Group %1")},
    {"changes", QT_TRANSLATE_NOOP("StatusPage", "Last changes")},
    {"noChanges", QT_TRANSLATE_NOOP("StatusPage", "No changes yet.")},
    {"time", QT_TRANSLATE_NOOP("StatusPage", "Time")},
    {"line", QT_TRANSLATE_NOOP("StatusPage", "Line")},
    {"level", QT_TRANSLATE_NOOP("StatusPage", "Level")},
    {"on", QT_TRANSLATE_NOOP("StatusPage", "On")},
    {"off", QT_TRANSLATE_NOOP("StatusPage", "Off")},
    {"link", QT_TRANSLATE_NOOP("StatusPage", "Link")},
    {"switchTo", QT_TRANSLATE_NOOP("StatusPage", "Click to switch %1 %2")},
    {"switching", QT_TRANSLATE_NOOP("StatusPage", "Switching %1…")},
    {"readOnly", QT_TRANSLATE_NOOP("StatusPage", "Read-only: outputs cannot be switched here.")},
    {"tokenPrompt", QT_TRANSLATE_NOOP("StatusPage", "Switching outputs needs this gateway's token:")},
    {"tokenUse", QT_TRANSLATE_NOOP("StatusPage", "Use")},
    {"noAnswer", QT_TRANSLATE_NOOP("StatusPage", "The gateway did not answer.")},
};

// Accept-Language entries with their weights, in the client's order.
QVector<std::pair<QString, double>> ranges(const QString &header)
{
    // For example, "zh-CN;q=0.9, en;q=0.8" gives ("zh-cn", 0.9) and ("en", 0.8); tags are
    // lowercased, and an entry without q weighs 1.
    QVector<std::pair<QString, double>> out;
    for (const QString &item : header.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(';'));
        const QString tag = parts.first().trimmed().toLower();
        if (tag.isEmpty())
            continue;
        double q = 1;
        for (int i = 1; i < parts.size(); ++i) {
            const QString param = parts[i].trimmed();
            if (param.startsWith(QLatin1String("q="), Qt::CaseInsensitive)) {
                bool ok = false;
                q = param.mid(2).toDouble(&ok);
                // A malformed or out-of-range weight becomes 0, and pick never chooses an entry of
                // weight 0.
                if (!ok || q < 0 || q > 1)
                    q = 0;
            }
        }
        out.append({tag, q});
    }
    return out;
}

} // namespace

PageTexts::PageTexts()
{
    initPageResources();
    // If the load fails, chineseLoaded stays false and every lookup falls back to the English
    // source.
    chineseLoaded = chinese.load(QStringLiteral(":/keldagw/i18n/KeldagwPage_zh_CN.qm"));
}

PageTexts::Language PageTexts::pick(const QString &acceptLanguage)
{
    const auto list = ranges(acceptLanguage);
    // The first of the highest weight wins, as the client ordered them.
    double best = 0;
    Language chosen = Language::English;
    for (const auto &[tag, q] : list) {
        const bool zh = tag == QLatin1String("zh") || tag.startsWith(QLatin1String("zh-"))
                        || tag.startsWith(QLatin1String("zh_"));
        const bool en = tag == QLatin1String("en") || tag.startsWith(QLatin1String("en-"))
                        || tag.startsWith(QLatin1String("en_")) || tag == QLatin1String("*");
        if ((zh || en) && q > best) {
            best = q;
            chosen = zh ? Language::Chinese : Language::English;
        }
    }
    return chosen;
}

QString PageTexts::code(Language language)
{
    return language == Language::Chinese ? QStringLiteral("zh-CN") : QStringLiteral("en");
}

QString PageTexts::tr(Language language, const char *source) const
{
    if (language == Language::Chinese && chineseLoaded) {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty result means the catalogue has no entry, so the English source is used instead.
        const QString text = chinese.translate("StatusPage", source);
        if (!text.isEmpty())
            return text;
    }
    return QString::fromUtf8(source);
}

QString PageTexts::errorText(Language language, int status) const
{
    if (language == Language::Chinese && chineseLoaded) {
        std::lock_guard<std::mutex> lock(mutex);
        // The lock covers the whole call because the shared translator is passed into it.
        return boardErrorText(status, &chinese);
    }
    return boardErrorText(status, nullptr);
}

QJsonObject PageTexts::page(Language language) const
{
    QJsonObject texts;
    // One entry per table row, each translated separately through tr.
    for (const PageText &t : pageTexts)
        texts.insert(QLatin1String(t.key), tr(language, t.source));
    return texts;
}
