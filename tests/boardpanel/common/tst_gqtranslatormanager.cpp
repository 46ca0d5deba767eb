/*
 * Tests GQTranslatorManager by giving each instance a fresh temporary directory and copying
 * catalogue files into it under chosen names. Each test then switches languages with setLanguage
 * and checks language(), how many times languageChanged fired, and what
 * QCoreApplication::translate returns afterwards. The init slot creates the directory before every
 * test, and cleanup deletes it. Cleanup then expects "Chinese" to be untranslated again, so each
 * manager is expected to remove its installed catalogues when it is destroyed at the end of its
 * test.
 */
#include "boardpanel/common/gqtranslatormanager.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Translates "Chinese" in the manager's own context, which shows which installed catalogue answers
// first; with nothing installed it stays "Chinese".
QString chinese()
{
    return QCoreApplication::translate("GQTranslatorManager", "Chinese");
}
QString english()
{
    return QCoreApplication::translate("GQTranslatorManager", "English");
}
// Joins the directory given by KELDA_TEST_EXTRA_DIR with a file name, e.g. extra("override.qm")
// gives that directory plus "/override.qm".
QString extra(const char *name)
{
    return QStringLiteral(KELDA_TEST_EXTRA_DIR "/") + QLatin1String(name);
}
} // namespace

class TestGQTranslatorManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsWithoutLanguage();
    void catalogueNamesOfTheBuild();
    void languageNames();
    void chineseCatalogueInstalled();
    void noCatalogueStillReportsLanguage();
    void ignoredRequests_data();
    void ignoredRequests();
    void everyMatchingFileInNameOrder();
    void englishWithoutCatalogueRemovesChinese();
    void backToChineseAfterEnglish();
    void propertyAndEnum();
    void instanceIsOne();

private:
    // Recreated by init and released by cleanup, so each test starts with an empty catalogue
    // directory.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestGQTranslatorManager::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestGQTranslatorManager::cleanup()
{
    dir.reset();
    // Runs after every test, so any catalogue left installed by a test fails it here rather than
    // in a later test.
    QCOMPARE(chinese(), QStringLiteral("Chinese"));
}

void TestGQTranslatorManager::startsWithoutLanguage()
{
    GQTranslatorManager manager(dir->path());
    QCOMPARE(manager.language(), GQTranslatorManager::LAG_MAX);
    // LAG_MAX is the enum's value 2, so a new manager reports no real language until one is set.
    QCOMPARE(int(manager.language()), 2);
}

void TestGQTranslatorManager::catalogueNamesOfTheBuild()
{
    GQTranslatorManager manager(dir->path());
    QCOMPARE(manager.catalogueFileName(GQTranslatorManager::ZH_CN), QStringLiteral("BoardPanel_Net_zh_CN.qm"));
    QCOMPARE(manager.catalogueFileName(GQTranslatorManager::EN_US), QStringLiteral("BoardPanel_Net_en_US.qm"));
    // LAG_MAX has no catalogue, so an empty name comes back.
    QVERIFY(manager.catalogueFileName(GQTranslatorManager::LAG_MAX).isEmpty());
}

void TestGQTranslatorManager::languageNames()
{
    QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm")));
    GQTranslatorManager manager(dir->path());
    // Before any switch, the translated names equal the English ones; afterwards only
    // translatedLanguageNames follows the catalogue.
    QCOMPARE(manager.languageNames(), QStringList({QStringLiteral("Chinese"), QStringLiteral("English")}));
    QCOMPARE(manager.translatedLanguageNames(), manager.languageNames());
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    QCOMPARE(manager.translatedLanguageNames(), QStringList({QStringLiteral("中文"), QStringLiteral("英语")}));
    QCOMPARE(manager.languageNames(), QStringList({QStringLiteral("Chinese"), QStringLiteral("English")}));
}

void TestGQTranslatorManager::chineseCatalogueInstalled()
{
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    GQTranslatorManager manager(dir->path());
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    // A plain int is accepted; 0 is ZH_CN, as propertyAndEnum confirms, and one switch that
    // installs a catalogue emits exactly once.
    manager.setLanguage(0);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(manager.language(), GQTranslatorManager::ZH_CN);
    QCOMPARE(chinese(), QStringLiteral("中文"));
    // Strings from other contexts are also served by the installed catalogue.
    QCOMPARE(QCoreApplication::translate("MainWindow", "Welcome to KELDA"), QStringLiteral("欢迎使用KELDA"));
}

void TestGQTranslatorManager::noCatalogueStillReportsLanguage()
{
    GQTranslatorManager manager(dir->path());
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    // With no catalogue file, the language is still recorded, but no signal is emitted and nothing
    // is translated.
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    QCOMPARE(manager.language(), GQTranslatorManager::ZH_CN);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(chinese(), QStringLiteral("Chinese"));
}

void TestGQTranslatorManager::ignoredRequests_data()
{
    QTest::addColumn<int>("request");
    // Rows expected to change nothing: LAG_MAX, the out-of-range values 5 and -1, and 0, which
    // equals the already active ZH_CN.
    QTest::newRow("LAG_MAX") << 2;
    QTest::newRow("5") << 5;
    QTest::newRow("-1") << -1;
    QTest::newRow("current") << 0;
}

void TestGQTranslatorManager::ignoredRequests()
{
    QFETCH(int, request);
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    GQTranslatorManager manager(dir->path());
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    // A catalogue appearing now would be picked up by any effective switch.
    QVERIFY(QFile::copy(extra("override.qm"), dir->filePath(QStringLiteral("x_BoardPanel_Net_zh_CN.qm"))));
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    // Had any row reloaded, the x_ copy would sort last and answer "Chinese" with its own text, so
    // the expected "中文" proves no reload.
    manager.setLanguage(request);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(manager.language(), GQTranslatorManager::ZH_CN);
    QCOMPARE(chinese(), QStringLiteral("中文"));
}

void TestGQTranslatorManager::everyMatchingFileInNameOrder()
{
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    // Sorts after the catalogue (case ignored), so it is installed last and consulted first.
    QVERIFY(QFile::copy(extra("override.qm"), dir->filePath(QStringLiteral("copy_BoardPanel_Net_zh_CN.qm"))));
    // Symbolic links are not taken, whatever their name.
    QVERIFY(QFile::copy(extra("linked.qm"), dir->filePath(QStringLiteral("target.qm"))));
    QVERIFY(QFile::link(dir->filePath(QStringLiteral("target.qm")),
                        dir->filePath(QStringLiteral("zz_BoardPanel_Net_zh_CN.qm"))));
    // Matching is case-sensitive.
    QVERIFY(QFile::copy(extra("linked.qm"), dir->filePath(QStringLiteral("boardpanel_net_zh_cn.qm.bak"))));

    GQTranslatorManager manager(dir->path());
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    // Two catalogues are installed, but only one signal fires, since the signal counts switches,
    // not files.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(chinese(), QStringLiteral("override"));
    // "English" is missing from the override and falls through to the real catalogue, so lookups
    // continue past catalogues that lack a string.
    QCOMPARE(english(), QStringLiteral("英语"));
}

void TestGQTranslatorManager::englishWithoutCatalogueRemovesChinese()
{
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    QVERIFY(QFile::copy(extra("override.qm"), dir->filePath(QStringLiteral(".hidden_BoardPanel_Net_zh_CN.qm"))));
    GQTranslatorManager manager(dir->path());
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    // The hidden copy sorts first, so the real catalogue wins for "Chinese".
    QCOMPARE(chinese(), QStringLiteral("中文"));
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    // No en_US catalogue exists, yet the switch still removes both Chinese files and records
    // EN_US, with no signal.
    manager.setLanguage(GQTranslatorManager::EN_US);
    QCOMPARE(manager.language(), GQTranslatorManager::EN_US);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(chinese(), QStringLiteral("Chinese"));
    QCOMPARE(english(), QStringLiteral("English"));
    QCOMPARE(QCoreApplication::translate("MainWindow", "Open"), QStringLiteral("Open"));
}

void TestGQTranslatorManager::backToChineseAfterEnglish()
{
    QVERIFY(QFile::copy(QStringLiteral(KELDA_TEST_CATALOGUE), dir->filePath(QStringLiteral("BoardPanel_Net_zh_CN.qm"))));
    // linked.qm serves as the en_US catalogue here; its text for "English" is "linked".
    QVERIFY(QFile::copy(extra("linked.qm"), dir->filePath(QStringLiteral("BoardPanel_Net_en_US.qm"))));
    GQTranslatorManager manager(dir->path());
    QSignalSpy spy(&manager, &GQTranslatorManager::languageChanged);
    manager.setLanguage(GQTranslatorManager::EN_US);
    QCOMPARE(english(), QStringLiteral("linked"));
    // Switching back replaces the English catalogue with the Chinese one; each of the two switches
    // installed a file, giving a count of 2.
    manager.setLanguage(GQTranslatorManager::ZH_CN);
    QCOMPARE(english(), QStringLiteral("英语"));
    QCOMPARE(spy.count(), 2);
}

void TestGQTranslatorManager::propertyAndEnum()
{
    GQTranslatorManager manager(dir->path());
    const QMetaObject *meta = manager.metaObject();
    // The Language enum must be registered with the meta-object system, with keys mapping to 0, 1
    // and 2.
    const QMetaEnum languageEnum = meta->enumerator(meta->indexOfEnumerator("Language"));
    QVERIFY(languageEnum.isValid());
    QCOMPARE(languageEnum.keyToValue("ZH_CN"), 0);
    QCOMPARE(languageEnum.keyToValue("EN_US"), 1);
    QCOMPARE(languageEnum.keyToValue("LAG_MAX"), 2);
    const QMetaProperty property = meta->property(meta->indexOfProperty("language"));
    QVERIFY(property.isValid());
    QVERIFY(property.hasNotifySignal());
    QCOMPARE(property.notifySignal().name(), QByteArray("languageChanged"));
    // Writing through the property system with an enum QVariant must reach the same setter.
    QVERIFY(manager.setProperty("language", QVariant::fromValue(GQTranslatorManager::EN_US)));
    QCOMPARE(manager.property("language").value<GQTranslatorManager::Language>(), GQTranslatorManager::EN_US);
}

void TestGQTranslatorManager::instanceIsOne()
{
    // Repeated calls must return the same pointer, and that shared object has not yet applied any
    // language.
    GQTranslatorManager *first = GQTranslatorManager::instance();
    QVERIFY(first);
    QCOMPARE(GQTranslatorManager::instance(), first);
    QCOMPARE(first->language(), GQTranslatorManager::LAG_MAX);
}

QTEST_GUILESS_MAIN(TestGQTranslatorManager)
#include "tst_gqtranslatormanager.moc"
