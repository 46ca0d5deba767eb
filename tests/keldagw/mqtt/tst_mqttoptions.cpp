/*
 * Tests MqttOptions along three paths: splitting broker text into host and port, rewriting raw
 * arguments so a value after --ha-discovery becomes --ha-discovery-prefix, and building
 * MqttSettings from an optional [mqtt] ini group, then the command line, then finish().
 * initTestCase writes fixture files into one temporary directory, and table rows refer to them as
 * "@name". options() swaps each "@" for that directory's path before running. Each row is judged
 * either by the one-line summary() of the settings or by the start of the error message.
 * shippedExample feeds the example ini's commented-out [mqtt] group through readIni.
 */
#include "gateway/mqtt/mqttoptions.h"
#include "shared/config/inifile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The settings in one line, so a table row can say what they must be.
QString summary(const MqttSettings &s)
{
    // The broker always comes first, even when no broker was set; the "no MQTT" row shows that
    // case as ":1883". The password is printed in clear so rows can check exactly which bytes were
    // read. CA and client certificate files appear only as "tls" and "cert", because their paths
    // change with the temporary directory.
    QStringList parts{s.broker(), QStringLiteral("qos=%1").arg(s.qos), QStringLiteral("topic=%1").arg(s.topic)};
    if (!s.clientId.isEmpty())
        parts << QStringLiteral("id=%1").arg(s.clientId);
    if (!s.user.isEmpty())
        parts << QStringLiteral("user=%1").arg(s.user);
    if (!s.password.isEmpty())
        parts << QStringLiteral("password=%1").arg(QString::fromUtf8(s.password));
    if (!s.caFile.isEmpty())
        parts << QStringLiteral("tls");
    if (!s.certFile.isEmpty())
        parts << QStringLiteral("cert");
    if (s.discovery)
        parts << QStringLiteral("discovery=%1").arg(s.discoveryPrefix);
    return parts.join(QLatin1Char(' '));
}

} // namespace

// Data-driven QTest cases: each *_data slot fills a table, and its partner slot runs once per row.
class TestMqttOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parseBroker_data();
    void parseBroker();
    void prepareArguments_data();
    void prepareArguments();
    void options_data();
    void options();
    void shippedExample();

private:
    // Maps a fixture name to its path inside the temporary directory, as used for "@name" in the
    // tables.
    QString file(const QString &name) const { return dir.filePath(name); }
    // Owned by the test object, so the files written in initTestCase last through every later slot
    // and are removed with it.
    QTemporaryDir dir;
};

// Writes the fixtures. "password" has two lines so rows can show that only the first is used.
// "password-crlf" checks that a CR LF ending is dropped. "password-empty" has an empty first line.
// "password-long" is 5000 bytes, over the 4096-byte limit named in the error row. The certificate
// files only need to exist and be readable.
void TestMqttOptions::initTestCase()
{
    // A failure here stops the whole test case, since every later row depends on these files.
    QVERIFY(dir.isValid());
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("password"), "s3cret word\nsecond line\n"},
        {QStringLiteral("password-crlf"), "pw\r\n"},
        {QStringLiteral("password-empty"), "\nafter\n"},
        {QStringLiteral("password-long"), QByteArray(5000, 'p')},
        {QStringLiteral("ca.crt"), "x"},
        {QStringLiteral("client.crt"), "x"},
        {QStringLiteral("client.key"), "x"},
    };
    for (const auto &[name, text] : files) {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
}

// An empty host means the text must be refused, and the port is then ignored. Without a port the
// default is 1883. An IPv6 address is accepted only inside brackets, and brackets hold only IPv6
// addresses, as "[host]:1" shows.
void TestMqttOptions::parseBroker_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("host") << QStringLiteral("broker.example") << QStringLiteral("broker.example") << 1883;
    QTest::newRow("host and port") << QStringLiteral("127.0.0.1:18830") << QStringLiteral("127.0.0.1") << 18830;
    QTest::newRow("IPv6 in brackets") << QStringLiteral("[::1]:8883") << QStringLiteral("::1") << 8883;
    QTest::newRow("IPv6, no port") << QStringLiteral("[::1]") << QStringLiteral("::1") << 1883;
    QTest::newRow("IPv6 bare") << QStringLiteral("::1") << QString() << 0;
    QTest::newRow("port 0") << QStringLiteral("h:0") << QString() << 0;
    QTest::newRow("port 65536") << QStringLiteral("h:65536") << QString() << 0;
    QTest::newRow("port not a number") << QStringLiteral("h:mqtt") << QString() << 0;
    QTest::newRow("empty port") << QStringLiteral("h:") << QString() << 0;
    QTest::newRow("no host") << QStringLiteral(":1883") << QString() << 0;
    QTest::newRow("not IPv6 in brackets") << QStringLiteral("[host]:1") << QString() << 0;
}

// Checks both directions: ok must match the row's expectation, and error must be empty exactly
// when ok. So every refusal has to set a message, and a success must leave none. Host and port are
// compared only on success.
void TestMqttOptions::parseBroker()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString gotHost;
    int gotPort = 0;
    QString error;
    const bool ok = MqttOptions::parseBroker(text, gotHost, gotPort, error);
    QCOMPARE(ok, !host.isEmpty());
    QCOMPARE(error.isEmpty(), ok);
    if (ok) {
        QCOMPARE(gotHost, host);
        QCOMPARE(gotPort, port);
    }
}

// The first element is the program name and is never looked at. In the last row "--ha-discovery"
// sits there, so the "x" after it is not turned into a prefix. A following "--" option is not
// taken as the prefix.
void TestMqttOptions::prepareArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("prepared");
    const QString gw = QStringLiteral("keldagw");
    QTest::newRow("flag alone") << QStringList{gw, "--ha-discovery"} << QStringList{gw, "--ha-discovery"};
    QTest::newRow("flag, option after")
        << QStringList{gw, "--ha-discovery", "--topic", "t"} << QStringList{gw, "--ha-discovery", "--topic", "t"};
    QTest::newRow("prefix after") << QStringList{gw, "--ha-discovery", "ha", "--qos", "0"}
                                  << QStringList{gw, "--ha-discovery", "--ha-discovery-prefix=ha", "--qos", "0"};
    QTest::newRow("prefix with =") << QStringList{gw, "--ha-discovery=ha/x"}
                                   << QStringList{gw, "--ha-discovery", "--ha-discovery-prefix=ha/x"};
    QTest::newRow("program name untouched") << QStringList{"--ha-discovery", "x"} << QStringList{"--ha-discovery", "x"};
}

void TestMqttOptions::prepareArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, prepared);
    QCOMPARE(MqttOptions::prepareArguments(arguments), prepared);
}

// Defaults seen in the rows are port 1883, qos 1, topic "kelda" and no discovery, with discovery's
// prefix defaulting to "homeassistant". In the "command line over the file" row the file's qos=0
// survives, while its broker and topic are replaced.
void TestMqttOptions::options_data()
{
    QTest::addColumn<QString>("ini");           // the [mqtt] group's lines, or empty for no file
    QTest::addColumn<QStringList>("arguments"); // after the program's name
    QTest::addColumn<QString>("expected");      // summary(), or "error: " and a part of the message

    const QStringList none;
    QTest::newRow("no MQTT") << QString() << none << QStringLiteral(":1883 qos=1 topic=kelda");
    QTest::newRow("broker only") << QString() << QStringList{"--mqtt", "127.0.0.1"}
                                 << QStringLiteral("127.0.0.1:1883 qos=1 topic=kelda");
    QTest::newRow("everything on the command line")
        << QString()
        << QStringList{"--mqtt", "b:1884", "--mqtt-id", "gw1", "--mqtt-user", "u", "--mqtt-password-file", "@password",
                       "--mqtt-cafile", "@ca.crt", "--mqtt-cert", "@client.crt", "--mqtt-key", "@client.key",
                       "--topic", "kelda/hall2", "--qos", "0", "--ha-discovery", "ha"}
        << QStringLiteral("b:1884 qos=0 topic=kelda/hall2 id=gw1 user=u password=s3cret word tls cert discovery=ha");
    QTest::newRow("discovery, default prefix") << QString() << QStringList{"--mqtt", "b", "--ha-discovery"}
                                               << QStringLiteral("b:1883 qos=1 topic=kelda discovery=homeassistant");
    QTest::newRow("password line ends in CR LF")
        << QString() << QStringList{"--mqtt", "b", "--mqtt-user", "u", "--mqtt-password-file", "@password-crlf"}
        << QStringLiteral("b:1883 qos=1 topic=kelda user=u password=pw");
    QTest::newRow("everything in the file")
        << QStringLiteral("broker = [::1]:1999\nid = gw2\nuser = u\npassword-file = @password\ncafile = @ca.crt\n"
                          "topic = site/a\nqos = 0\nha-discovery = yes\n")
        << none << QStringLiteral("[::1]:1999 qos=0 topic=site/a id=gw2 user=u password=s3cret word tls discovery=homeassistant");
    QTest::newRow("file's prefix") << QStringLiteral("broker = b\nha-discovery = hass\n") << none
                                   << QStringLiteral("b:1883 qos=1 topic=kelda discovery=hass");
    QTest::newRow("file's discovery off") << QStringLiteral("broker = b\nha-discovery = off\n") << none
                                          << QStringLiteral("b:1883 qos=1 topic=kelda");
    QTest::newRow("command line over the file")
        << QStringLiteral("broker = b\ntopic = from/file\nqos = 0\n") << QStringList{"--topic", "from/line", "--mqtt", "c:2"}
        << QStringLiteral("c:2 qos=0 topic=from/line");

    // QoS is limited to 0 and 1, so 2 is refused.
    QTest::newRow("qos 2") << QString() << QStringList{"--mqtt", "b", "--qos", "2"}
                           << QStringLiteral("error: --qos: must be 0 or 1, not 2");
    QTest::newRow("bad broker") << QString() << QStringList{"--mqtt", "b:x"} << QStringLiteral("error: --mqtt: the port");
    QTest::newRow("bad topic") << QString() << QStringList{"--mqtt", "b", "--topic", "kelda/#"}
                               << QStringLiteral("error: --topic: kelda/#: no wildcards");
    QTest::newRow("bad prefix") << QString() << QStringList{"--mqtt", "b", "--ha-discovery", "ha/"}
                                << QStringLiteral("error: --ha-discovery-prefix: ha/: no empty levels");
    QTest::newRow("topic without broker") << QString() << QStringList{"--topic", "t"}
                                          << QStringLiteral("error: --topic needs --mqtt");
    QTest::newRow("discovery without broker") << QString() << QStringList{"--ha-discovery"}
                                              << QStringLiteral("error: --ha-discovery needs --mqtt");
    QTest::newRow("password file without user")
        << QString() << QStringList{"--mqtt", "b", "--mqtt-password-file", "@password"}
        << QStringLiteral("error: --mqtt-password-file needs --mqtt-user");
    QTest::newRow("password file missing")
        << QString() << QStringList{"--mqtt", "b", "--mqtt-user", "u", "--mqtt-password-file", "@nothing"}
        << QStringLiteral("error: --mqtt-password-file: cannot read");
    // The "@" inside the expected message is also replaced, so the message must name the file by
    // its full path.
    QTest::newRow("password file's first line empty")
        << QString() << QStringList{"--mqtt", "b", "--mqtt-user", "u", "--mqtt-password-file", "@password-empty"}
        << QStringLiteral("error: --mqtt-password-file: ") + "@password-empty has no password";
    QTest::newRow("password file too long")
        << QString() << QStringList{"--mqtt", "b", "--mqtt-user", "u", "--mqtt-password-file", "@password-long"}
        << QStringLiteral("error: --mqtt-password-file: ") + "@password-long is longer than 4096 bytes";
    QTest::newRow("cert without key") << QString()
                                      << QStringList{"--mqtt", "b", "--mqtt-cafile", "@ca.crt", "--mqtt-cert", "@client.crt"}
                                      << QStringLiteral("error: --mqtt-cert and --mqtt-key go together");
    QTest::newRow("cert without CA") << QString()
                                     << QStringList{"--mqtt", "b", "--mqtt-cert", "@client.crt", "--mqtt-key", "@client.key"}
                                     << QStringLiteral("error: --mqtt-cert needs --mqtt-cafile");
    QTest::newRow("CA missing") << QString() << QStringList{"--mqtt", "b", "--mqtt-cafile", "@none.crt"}
                                << QStringLiteral("error: --mqtt-cafile: cannot read");
    QTest::newRow("file: unknown key") << QStringLiteral("broker = b\npassword = x\n") << none
                                       << QStringLiteral("error: mqtt.ini:3: unknown key password");
    QTest::newRow("file: bad qos, its line named") << QStringLiteral("broker = b\n\nqos = 1.0\n") << none
                                                   << QStringLiteral("error: mqtt.ini:4: qos: must be 0 or 1, not 1.0");
    QTest::newRow("file: bad broker") << QStringLiteral("broker = a b\n") << none
                                      << QStringLiteral("error: mqtt.ini:2: broker: no host name");
}

// Runs one options_data row: file first, then command line, then finish(). Any of the three steps
// may produce the row's error.
void TestMqttOptions::options()
{
    QFETCH(QString, ini);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    // "@name" is a file of the test's folder.
    for (QString &a : arguments) {
        // Only whole arguments that start with "@" are rewritten, so "@password" becomes the
        // fixture's full path.
        if (a.startsWith(QLatin1Char('@')))
            a = file(a.mid(1));
    }
    expected.replace(QLatin1Char('@'), dir.path() + QLatin1Char('/'));

    MqttSettings settings;
    QString error;
    bool ok = true;
    // An empty ini column means readIni is never called, and the settings keep their defaults.
    if (!ini.isEmpty()) {
        IniFile file;
        ini.replace(QLatin1Char('@'), dir.path() + QLatin1Char('/'));
        // The group header is added here so each row can list only keys. It also shifts reported
        // line numbers by one.
        QVERIFY2(file.parse("[mqtt]\n" + ini.toUtf8(), QStringLiteral("mqtt.ini")), qPrintable(file.error()));
        ok = MqttOptions::readIni(file, settings, error);
    }
    // The command line is read only if the file was accepted. Because it is read after the file,
    // its values override the file's.
    if (ok) {
        QCommandLineParser parser;
        parser.addOptions(MqttOptions::commandLineOptions());
        // A parse failure here is a fault in the row itself, not an expected error. The program
        // name is put first because prepareArguments leaves index 0 alone.
        QVERIFY2(parser.parse(MqttOptions::prepareArguments(QStringList{QStringLiteral("keldagw")} + arguments)),
                 qPrintable(parser.errorText()));
        // The && means finish() runs only when readCommandLine succeeded.
        ok = MqttOptions::readCommandLine(parser, settings, error) && MqttOptions::finish(settings, error);
    }
    // Error rows compare only a prefix of the message, the part after the 7 characters of "error:
    // ".
    if (expected.startsWith(QLatin1String("error: "))) {
        // If the call succeeded when it should have failed, the settings' summary is printed to
        // show what was accepted.
        QVERIFY2(!ok, qPrintable(summary(settings)));
        QVERIFY2(error.startsWith(expected.mid(7)), qPrintable(error));
    } else {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(summary(settings), expected);
    }
}

// The file's path comes from the KELDAGW_EXAMPLE_INI macro.
void TestMqttOptions::shippedExample()
{
    // Its [mqtt] group is there commented out, to be taken as it stands.
    QFile example(QStringLiteral(KELDAGW_EXAMPLE_INI));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QByteArray text;
    bool inMqtt = false;
    for (const QByteArray &line : example.readAll().split('\n')) {
        // Any group header, commented or not, ends the current group. inMqtt becomes true only for
        // the exact line ";[mqtt]".
        if (line.startsWith("[") || line.startsWith(";["))
            inMqtt = line == ";[mqtt]";
        // Only lines holding " = " are uncommented, so commented prose inside the group stays a
        // comment.
        const bool setting = inMqtt && line.startsWith(';') && line.contains(" = ");
        // mid(1) drops the leading ';', so ";key = value" becomes "key = value".
        text += (setting || line == ";[mqtt]" ? line.mid(1) : line) + '\n';
    }
    IniFile file;
    QVERIFY2(file.parse(text, QStringLiteral("keldagw.ini")), qPrintable(file.error()));
    MqttSettings settings;
    QString error;
    // Only readIni runs, not finish(). The summary therefore shows no password, and passwordFile
    // keeps the path without that file being read.
    QVERIFY2(MqttOptions::readIni(file, settings, error), qPrintable(error));
    QCOMPARE(summary(settings), QStringLiteral("127.0.0.1:1883 qos=1 topic=kelda/hall2 id=keldagw-hall2 user=keldagw "
                                               "tls cert discovery=homeassistant"));
    QCOMPARE(settings.passwordFile, QStringLiteral("/etc/kelda/mqtt.password"));
}

// Runs the test with a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(TestMqttOptions)
#include "tst_mqttoptions.moc"
