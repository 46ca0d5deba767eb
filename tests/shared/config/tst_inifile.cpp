/*
 * Tests IniFile, which parses text into named groups of key, value and line-number entries, or
 * reports an error prefixed with the file name and, where it applies, the line. Successful parses
 * are flattened to "group|key=value@line" strings and compared. Failed parses check the exact
 * error text and that no groups are left. load() is tested with a device, a missing file and an
 * oversized file, each of which must end in an error. unknownKey() and find() are checked after a
 * parse that accepts a misspelt key.
 */
#include "shared/config/inifile.h"

#include <QTemporaryDir>
#include <QtTest>

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void refusesWhatIsNoConfigurationFile();
    void namesAnUnknownKey();
};

// Each row: the file, then the groups and entries it holds as
// "group|key=value@line" lines.
void TestIniFile::reads_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("groups and keys") << QByteArray("[card0]\nport = 8088\nmac=02:00:00:00:00:01\n\n[card1]\nport=8089\n")
                                     << QStringList{"card0|port=8088@2", "card0|mac=02:00:00:00:00:01@3",
                                                    "card1|port=8089@6"};
    // A ';' after whitespace starts a comment, and leading spaces and the spaces around '=' are
    // dropped, which leaves "broker".
    QTest::newRow("comments and blank lines") << QByteArray("; a comment\n# another\n[mqtt]\n  host = broker  ; the site's\n")
                                              << QStringList{"mqtt|host=broker@4"};
    // ';' or '#' inside a word or inside quotes does not start a comment, and the surrounding
    // quotes are removed from the value.
    QTest::newRow("comment sign inside a word or quotes")
        << QByteArray("[a]\nname=\"hall 2; east\"\ntopic=kelda/#1\npass=a#b\n")
        << QStringList{"a|name=hall 2; east@2", "a|topic=kelda/#1@3", "a|pass=a#b@4"};
    // Entries before any group go into a group with an empty name, shown here as "|modbus".
    QTest::newRow("keys before the first group") << QByteArray("modbus=1502\n[card0]\nunit=3\n")
                                                 << QStringList{"|modbus=1502@1", "card0|unit=3@3"};
    // The BOM does not shift the line count, each CR is dropped, and an empty value is kept.
    QTest::newRow("CRLF, BOM and an empty value") << QByteArray("\xEF\xBB\xBF[g]\r\nkey=\r\nother = x\r\n")
                                                  << QStringList{"g|key=@2", "g|other=x@3"};
    QTest::newRow("same key in two groups") << QByteArray("[a]\nport=1\n[b]\nport=2\n")
                                            << QStringList{"a|port=1@2", "b|port=2@4"};
    QTest::newRow("spaces in the brackets") << QByteArray("[ card2 ]\nport=1\n") << QStringList{"card2|port=1@2"};
    // An empty file parses successfully and has no groups.
    QTest::newRow("empty file") << QByteArray() << QStringList{};
}

void TestIniFile::reads()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    IniFile ini;
    QVERIFY2(ini.parse(text, QStringLiteral("t.ini")), qPrintable(ini.error()));
    QStringList got;
    for (const IniFile::Group &g : ini.groups()) {
        for (const IniFile::Entry &e : g.entries)
            got << QStringLiteral("%1|%2=%3@%4").arg(g.name, e.key, e.value).arg(e.line);
    }
    QCOMPARE(got, expected);
}

void TestIniFile::refuses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    // [card1] between the two copies does not reset the check, and the error names both lines.
    QTest::newRow("repeated group") << QByteArray("[card0]\nport=1\n[card1]\n[card0]\n")
                                    << "t.ini:4: group [card0] given again (first on line 1)";
    QTest::newRow("repeated key") << QByteArray("[card0]\nport=1\nmac=x\nport=2\n")
                                  << "t.ini:4: key port in [card0] given again (first on line 2)";
    // Before the first group, the message leaves out the "in [group]" part.
    QTest::newRow("repeated key before any group") << QByteArray("a=1\na=2\n")
                                                   << "t.ini:2: key a given again (first on line 1)";
    QTest::newRow("neither group nor entry") << QByteArray("[g]\njust words\n")
                                             << "t.ini:2: not a [group] or a key = value line: just words";
    QTest::newRow("key with a space") << QByteArray("[g]\nmy key = 1\n")
                                      << "t.ini:2: not a [group] or a key = value line: my key = 1";
    QTest::newRow("unclosed group") << QByteArray("[g\n") << "t.ini:1: not a group name: [g";
    QTest::newRow("empty group name") << QByteArray("[]\n") << "t.ini:1: not a group name: []";
    QTest::newRow("unbalanced quotes") << QByteArray("[g]\nname=\"open\n")
                                       << "t.ini:2: unbalanced quotes in the value of name";
    // "key=" plus MaxLineLength x's makes the line four characters over the limit.
    QTest::newRow("over-long line") << QByteArray("[g]\nkey=" + QByteArray(IniFile::MaxLineLength, 'x') + "\n")
                                    << QStringLiteral("t.ini:2: line longer than %1 characters").arg(IniFile::MaxLineLength);
    // The explicit length keeps the NUL and the bytes after it. The error has no line number
    // because the whole file is refused.
    QTest::newRow("NUL byte") << QByteArray("[g]\nkey=a\0b\n", 11) << "t.ini: holds NUL bytes: not a text file";
    // 0xFF and 0xFE cannot appear in UTF-8 text.
    QTest::newRow("not UTF-8") << QByteArray("[g]\nkey=\xFF\xFE\n") << "t.ini: not UTF-8 text";
}

void TestIniFile::refuses()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    IniFile ini;
    QVERIFY(!ini.parse(text, QStringLiteral("t.ini")));
    QCOMPARE(ini.error(), error);
    // After a failure no partial groups remain to be used.
    QVERIFY(ini.groups().isEmpty());
}

// A device or a huge file given by mistake ends with a clear error instead of
// being read for ever.
void TestIniFile::refusesWhatIsNoConfigurationFile()
{
    IniFile ini;
    QVERIFY(!ini.load(QStringLiteral("/dev/zero")));
    QVERIFY2(ini.error().startsWith(QStringLiteral("/dev/zero: larger than")), qPrintable(ini.error()));

    // missing.ini is never created, and the directory removes itself at the end of the test.
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.ini"));
    QVERIFY(!ini.load(missing));
    QVERIFY2(ini.error().startsWith(missing + QStringLiteral(": cannot read")), qPrintable(ini.error()));

    const QString big = dir.filePath(QStringLiteral("big.ini"));
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray line = "; " + QByteArray(100, 'c') + '\n';
    // Every line is a comment, so only the size can make the load fail; the loop ends just past
    // MaxBytes.
    while (file.size() <= IniFile::MaxBytes)
        file.write(line);
    file.close();
    QVERIFY(!ini.load(big));
    QVERIFY2(ini.error().contains(QStringLiteral("larger than")), qPrintable(ini.error()));
}

void TestIniFile::namesAnUnknownKey()
{
    IniFile ini;
    // parse() accepts the misspelt key; unknown keys are only reported when asked for against a
    // list.
    QVERIFY(ini.parse("[card0]\nport=1\nprot=2\n", QStringLiteral("t.ini")));
    const IniFile::Group *g = ini.group(QStringLiteral("card0"));
    QVERIFY(g);
    // The message gives the key's line and the known keys in the order they were passed.
    QCOMPARE(ini.unknownKey(*g, {QStringLiteral("port"), QStringLiteral("mac")}),
             QStringLiteral("t.ini:3: unknown key prot (known: port, mac)"));
    // An empty string means every key in the group is known.
    QCOMPARE(ini.unknownKey(*g, {QStringLiteral("port"), QStringLiteral("prot")}), QString());
    QCOMPARE(g->find(QStringLiteral("prot"))->line, 3);
    QVERIFY(!g->find(QStringLiteral("mac")));
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
