/*
 * Loads each of the three compiled Chinese catalogues and looks up the same source strings in
 * each. One data table thus states, per catalogue, which strings translate and to what, and which
 * return nothing. Rows shared by all three come first; the last rows differ by catalogue file.
 */
#include <QTranslator>
#include <QtTest>

// The three Chinese catalogues as compiled into .qm files: what each build
// translates, what it leaves in English, and where the builds differ.
class TestCatalogues : public QObject
{
    Q_OBJECT

private slots:
    void translations_data();
    void translations();
};

namespace {
// The catalogue paths come from build-time macros; the per-file comparisons in the table test
// against these values.
const QString net = QStringLiteral(KELDA_CATALOGUE_NET);
const QString com = QStringLiteral(KELDA_CATALOGUE_COM);
const QString pcie = QStringLiteral(KELDA_CATALOGUE_PCIE);
} // namespace

void TestCatalogues::translations_data()
{
    QTest::addColumn<QString>("catalogue");
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("expected"); // null: no translation in this catalogue

    // The source ends with a newline and a carriage return; the expected translation ends with the
    // newline only.
    const QByteArray found = "The board number of the KELDA card has been found:\n\r";
    for (const QString &file : {net, com, pcie}) {
        // The file's base name prefixes each row name, so the same labels stay unique across the
        // three catalogues.
        const QByteArray build = QFileInfo(file).baseName().toUtf8();
        auto row = [&](const char *name, const char *context, const QByteArray &source, const QString &expected) {
            QTest::newRow(build + " " + name) << file << QByteArray(context) << source << expected;
        };
        row("found message", "MainWindow", found, QString::fromUtf8("已经找到KELDA卡的板号是:\n"));
        row("welcome", "MainWindow", "Welcome to KELDA", QString::fromUtf8("欢迎使用KELDA"));
        // An entry whose translation equals its source, unlike the untranslated rows, which expect
        // an empty result.
        row("identical title", "MainWindow", "BoardPanel", QStringLiteral("BoardPanel"));
        // A null expected value means translate() must return empty text for this context and
        // source.
        row("untranslated 200", "KELDAWidget", "200", QString());
        row("untranslated Form", "KELDAWidget", "Form", QString());
        row("untranslated NA", "KELDAWidget", "NA", QString());
        row("full-width colon", "KELDAWidget", "CardType\xef\xbc\x9a", QString::fromUtf8("卡类型："));
        row("busy text", "KELDAWidget",
            "The pulse generator on the output port [%1] of the current card is busy. Please wait for it to finish "
            "before proceeding!",
            QString::fromUtf8("当前卡的输出端口[%1]的脉冲发生器正忙，请等它结束再执行!"));
        row("port number", "KELDAWidget", "Port number (>=0):", QString::fromUtf8("端口号(>=0):"));
        row("8 units", "KELDAWidget", "Pulse Generator (up to 8)", QString::fromUtf8("脉冲发生器（最多8个）"));
        row("comno range", "Global", "The value of comno exceeds the maximum number of boards 0<=comno<=15",
            QString::fromUtf8("comno 的值超出最大board数 0≤comno≤15"));
        row("error code", "Global", "Error Code(%1):%2", QString::fromUtf8("错误代码(%1):%2"));
        row("language", "GQTranslatorManager", "English", QString::fromUtf8("英语"));
        // From here on the expectation depends on the file. The IP rows translate only in the net
        // catalogue, the serial rows only in the com one, and the PCIE and 32-unit rows only in
        // the pcie one. The card-number row translates in every catalogue but net.
        row("ip addr", "MainWindow", "IP Addr", file == net ? QString::fromUtf8("IP地址") : QString());
        row("empty ip", "MainWindow", "The IP address cannot be empty.",
            file == net ? QString::fromUtf8("IP地址不能为空。") : QString());
        row("serial port", "MainWindow", "Serial Port", file == com ? QString::fromUtf8("串口") : QString());
        row("serial search", "MainWindow", "Searching for serial ports...",
            file == com ? QString::fromUtf8("搜索串口中...") : QString());
        row("pcie port", "MainWindow", "PCIE Port", file == pcie ? QString::fromUtf8("PCIE号") : QString());
        row("card number", "MainWindow", "Card number not selected. Please select a card number first.",
            file == net ? QString() : QString::fromUtf8("未选择卡号，请先选择卡号。"));
        row("32 units", "KELDAWidget", "Pulse Generator (up to 32 units)",
            file == pcie ? QString::fromUtf8("脉冲发生器（最多32个）") : QString());
    }
}

void TestCatalogues::translations()
{
    QFETCH(QString, catalogue);
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(QString, expected);
    QTranslator translator;
    QVERIFY2(translator.load(catalogue), qPrintable(catalogue));
    // QTranslator::translate returns an empty string when the catalogue has no entry, which is
    // what the null rows check.
    const QString text = translator.translate(context.constData(), source.constData());
    if (expected.isNull())
        QVERIFY2(text.isEmpty(), qPrintable(text));
    else
        QCOMPARE(text, expected);
}

QTEST_GUILESS_MAIN(TestCatalogues)
#include "tst_catalogues.moc"
