/*
 * Checks how page language is chosen from an Accept-Language style header, and that the built-in
 * Chinese catalogue covers every page text and error text with the same placeholders.
 */
#include "gateway/http/pagetexts.h"

#include <QJsonObject>
#include <QTest>

using Language = PageTexts::Language;
Q_DECLARE_METATYPE(Language)

class TestStatusPageTexts : public QObject
{
    Q_OBJECT

private slots:
    void pick_data();
    void pick();
    void chineseFromTheBinary();
    void everyPageTextHasChinese();
};

void TestStatusPageTexts::pick_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<Language>("language");
    QTest::newRow("Chinese browser") << "zh-CN,zh;q=0.9,en;q=0.8" << Language::Chinese;
    QTest::newRow("English browser") << "en-US,en;q=0.9,zh-CN;q=0.8" << Language::English;
    // The highest weight wins whatever its position in the header.
    QTest::newRow("weights over order") << "en;q=0.2, zh;q=0.7" << Language::Chinese;
    QTest::newRow("first of equal weights") << "zh-TW, en" << Language::Chinese;
    // Unsupported tags are skipped, so a lower-weighted supported tag can still win.
    QTest::newRow("unsupported first") << "de-DE,de;q=0.9,zh;q=0.5" << Language::Chinese;
    QTest::newRow("nothing supported") << "fr-FR,de" << Language::English;
    QTest::newRow("none") << "" << Language::English;
    QTest::newRow("case") << "ZH-cn" << Language::Chinese;
    QTest::newRow("underscore form") << "zh_CN" << Language::Chinese;
    // A weight of zero rules the tag out rather than ranking it last. An unparsable weight also
    // drops the tag.
    QTest::newRow("q=0 refuses") << "zh;q=0, de" << Language::English;
    QTest::newRow("bad weight") << "zh;q=abc" << Language::English;
    // A wildcard weighted above zh picks English.
    QTest::newRow("any") << "*;q=0.5, zh;q=0.4" << Language::English;
    // The tag has to be zh itself or zh followed by a region. A longer word that only starts with
    // zh does not match.
    QTest::newRow("not a prefix") << "zhx, en;q=0.1" << Language::English;
    QTest::newRow("query value") << "zh" << Language::Chinese;
}

void TestStatusPageTexts::pick()
{
    QFETCH(QString, header);
    QFETCH(Language, language);
    QCOMPARE(PageTexts::pick(header), language);
}

void TestStatusPageTexts::chineseFromTheBinary()
{
    PageTexts texts;
    // The Chinese texts come with the program itself, so no catalogue has to be loaded before
    // hasChinese() holds.
    QVERIFY(texts.hasChinese());
    QCOMPARE(texts.tr(Language::Chinese, "Inputs"), QStringLiteral("输入"));
    QCOMPARE(texts.tr(Language::English, "Inputs"), QStringLiteral("Inputs"));
    // A key that is missing from the catalogue comes back unchanged, in either language.
    QCOMPARE(texts.tr(Language::Chinese, "not in the catalogue"), QStringLiteral("not in the catalogue"));
    // The board panel's texts of the library's codes, as the panel shows them.
    QCOMPARE(texts.errorText(Language::Chinese, 21), QStringLiteral("错误代码(21):未准备好"));
    QCOMPARE(texts.errorText(Language::English, 21), QStringLiteral("Error Code(21):Not ready"));
    QCOMPARE(PageTexts::code(Language::Chinese), QStringLiteral("zh-CN"));
}

void TestStatusPageTexts::everyPageTextHasChinese()
{
    PageTexts texts;
    const QJsonObject english = texts.page(Language::English);
    const QJsonObject chinese = texts.page(Language::Chinese);
    // The size floor stops the loop below from passing on an empty or almost empty page. The key
    // sets must match exactly.
    QVERIFY(english.size() > 20);
    QCOMPARE(chinese.keys(), english.keys());
    for (const QString &key : english.keys()) {
        // Every value must differ from its English form, which catches a text that was left
        // untranslated. The failure message names the key.
        QVERIFY2(chinese.value(key).toString() != english.value(key).toString(), qPrintable(key));
        // Placeholders survive the translation.
        for (const char *p : {"%1", "%2"})
            QCOMPARE(chinese.value(key).toString().contains(QLatin1String(p)),
                     english.value(key).toString().contains(QLatin1String(p)));
    }
}

QTEST_GUILESS_MAIN(TestStatusPageTexts)
#include "tst_statuspagetexts.moc"
