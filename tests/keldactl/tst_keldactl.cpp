// keldactl as a process against keldasim as a process: exit statuses and
// messages, every command's effect on the card, watch and record against
// what the card sent, the serial and PCIe transports.

#include "tests/keldasim/simprocess.h"

#include "shared/recording/cardreport.h"
#include "shared/recording/csvwriter.h"
#include "shared/recording/recordingreader.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Result of one keldactl run: status stays -1 when keldactl did not start or finish in time,
// becomes -2 when it ended abnormally (a crash or a signal), and otherwise holds the exit code;
// out and err hold the raw standard output and error.
struct Outcome
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Builds the child's environment as the test process's own plus each "NAME=value" entry, split at
// the first '=' so a value may itself hold '='. For example, "XDG_CONFIG_HOME=/tmp/x" sets
// XDG_CONFIG_HOME to /tmp/x and overrides any inherited value.
QProcessEnvironment environment(const QStringList &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : extra) {
        const int eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

// Only starts the process and does not wait. Callers that talk to a running watch or record do
// their own waiting and signalling; keldactl() below waits for the end. KELDACTL is the
// executable's path, which initTestCase checks first.
void startKeldactl(QProcess &process, const QStringList &arguments, const QStringList &env = {})
{
    process.setProcessEnvironment(environment(env));
    process.start(QStringLiteral(KELDACTL), arguments);
}

// Runs keldactl to its end and gathers its exit code and both output streams. The long timeouts
// only stop a hung child from stalling the whole suite; commands are expected to end well within
// them.
Outcome keldactl(const QStringList &arguments, const QStringList &env = {})
{
    QProcess process;
    startKeldactl(process, arguments, env);
    Outcome outcome;
    // Hang catchers only.
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
        // The hung child is killed and reaped before returning, so the QProcess is not destroyed
        // while still running; out and the status stay empty and -1.
        process.kill();
        process.waitForFinished(10000);
        outcome.err = "keldactl did not finish";
        return outcome;
    }
    // -2 cannot be an exit code of a normal exit, so a crash or a signal death never passes a test
    // that expects 0, 1 or 2.
    outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // Read only after the process finished, so both buffers hold everything the child wrote.
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// Failure text for QVERIFY2: the status and up to 2000 bytes of each stream, enough to see the
// error without flooding the log.
QString describe(const Outcome &o)
{
    return QStringLiteral("status %1\nstdout: %2\nstderr: %3")
        .arg(o.status)
        .arg(QString::fromUtf8(o.out.left(2000)), QString::fromUtf8(o.err.left(2000)));
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Port 0 makes the system pick a free port. The server closes when it goes out of scope on
    // return, so the port has no listener and a connection to it is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The exact standard error keldactl prints when the card cannot be opened. The absent-card rows
// match it as a pattern, and the serial and PCIe tests compare it byte for byte.
const char OpenFailed[] = "Error Code(2):Failed to open board: The port does not exist or is already in use\n";

// Edges of one wire as sigrok-cli reads the VCD: "1@0 0@1500 ...", with its
// own identifiers looked up by name.
QStringList sigrokEdges(const QString &vcd, const QString &wire, QString *problem)
{
    // sigrok-cli is only searched on PATH, and its absence is reported through problem so the test
    // fails with a clear reason rather than an empty list.
    const QString sigrok = QStandardPaths::findExecutable(QStringLiteral("sigrok-cli"));
    if (sigrok.isEmpty()) {
        *problem = QStringLiteral("sigrok-cli is not installed (scripts/setup installs it)");
        return {};
    }
    QProcess p;
    // sigrok-cli reads the VCD and writes it back as VCD in its own form. That is why the wire's
    // identifier is found from the rewritten declarations, not taken from the file keldactl wrote.
    p.start(sigrok, {QStringLiteral("-I"), QStringLiteral("vcd"), QStringLiteral("-i"), vcd, QStringLiteral("-O"),
                     QStringLiteral("vcd")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        *problem = QStringLiteral("sigrok-cli failed: %1").arg(QString::fromUtf8(p.readAllStandardError()));
        return {};
    }
    const QString text = QString::fromLatin1(p.readAllStandardOutput());
    // Matches a declaration like "$var wire 1 ID NAME $end" and captures ID. The wire name goes
    // into the pattern as given, so it must contain no regular-expression characters.
    const QRegularExpression declaration(QStringLiteral("\\$var wire 1 (\\S+) %1 \\$end").arg(wire));
    const QString id = declaration.match(text).captured(1);
    if (id.isEmpty()) {
        *problem = QStringLiteral("sigrok-cli shows no wire %1").arg(wire);
        return {};
    }
    QStringList edges;
    qint64 now = 0;
    // Value changes are only taken after $enddefinitions, so tokens inside the declarations are
    // never counted as edges.
    const int from = text.indexOf(QStringLiteral("$enddefinitions"));
    // Walks the whitespace-separated tokens, where "#T" sets the current time and a scalar change
    // is one value character followed by the identifier. For example, "#1500" and then the value
    // '0' with the identifier appends "0@1500".
    for (const QString &token : text.mid(from).split(QRegularExpression(QStringLiteral("\\s+")))) {
        if (token.startsWith(QLatin1Char('#')))
            now = token.mid(1).toLongLong();
        else if (token.size() > 1 && token.mid(1) == id)
            edges << QStringLiteral("%1@%2").arg(token[0]).arg(now);
    }
    return edges;
}

// Counts how often bit 3 (out3) of the outputs differs from the row before, starting from
// levelBefore, which must be 0 or 0x8. For example, with levelBefore 0x8 and rows whose outputs
// are 0x8, 0x0 and 0x8, it returns 2.
int out3Changes(const QVector<CardReport> &rows, quint32 levelBefore)
{
    int changes = 0;
    quint32 level = levelBefore;
    for (const CardReport &row : rows) {
        const quint32 now = row.outputs & 0x8u;
        changes += now != level ? 1 : 0;
        level = now;
    }
    return changes;
}

// Gives an empty vector when the file cannot be opened or does not parse yet. The wait loops can
// then call it over and over while the recording is still being written.
QVector<CardReport> readCsvFile(const QString &path)
{
    QFile file(path);
    QVector<CardReport> rows;
    QString error;
    if (!file.open(QIODevice::ReadOnly) || !readCsvRecording(&file, &rows, &error))
        return {};
    return rows;
}

} // namespace

// Each test case talks to one keldasim process started once in initTestCase. The simulator's event
// log grows across tests, so each test first notes sim.events.size() and only looks at events
// after that mark.
class TestKeldactl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void exitStatus_data();
    void exitStatus();
    void writeAndReadBack();
    void delayOffSwitchesOutputZeroOff();
    void pulseTrainAndBusy();
    void watchShowsEveryReportOnceInOrder();
    void watchCsvEndsCleanlyOnSigterm();
    void recordPulseTrainUntilSigint();
    void recordForItsDuration();
    void serialTransport();
    void pcieTransport();

private:
    // The network address of the simulated card, built from the first port keldasim reported;
    // every "@" in the table rows becomes this address.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(sim.ports.value(0)); }
    // Output events of one line logged at or after index fromEvent, in log order.
    QVector<QJsonObject> outputEvents(int line, int fromEvent);

    // Shared by all test cases. State a test leaves on the card, such as an output left on, is
    // seen by later tests, which is why tests switch outputs back off.
    SimProcess sim;
};

// Fails the whole suite early when the keldactl binary is missing, and starts a simulator with one
// card ("-n 1") plus its "--control" option, which sim.command() relies on.
void TestKeldactl::initTestCase()
{
    QVERIFY(QFileInfo(QStringLiteral(KELDACTL)).isExecutable());
    QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("--control")}, 1));
}

QVector<QJsonObject> TestKeldactl::outputEvents(int line, int fromEvent)
{
    // Pulls any new log lines from keldasim into sim.events before scanning, so events logged
    // since the last read count.
    sim.readLines();
    QVector<QJsonObject> found;
    for (int i = fromEvent; i < sim.events.size(); ++i) {
        const QJsonObject &e = sim.events[i];
        if (e.value(QStringLiteral("event")) == QLatin1String("output") && e.value(QStringLiteral("line")).toInt() == line)
            found << e;
    }
    return found;
}

// Table of whole runs. As the rows show, exit 0 means the command worked, 1 means the card or a
// file failed at run time, and 2 means the command line was rejected with the usage hint.
void TestKeldactl::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a pattern for all of standard output
    QTest::addColumn<QString>("err"); // a pattern for all of standard error
    QTest::addColumn<QStringList>("env");

    // Every usage error is a single "keldactl: ..." line followed by the hint to try --help.
    const QString usage = QStringLiteral("keldactl: .*\\nTry 'keldactl --help'.\\n");
    // The open-failed text is escaped because it contains "(" and ")", which would otherwise be
    // read as a group.
    const QString openFailed = QRegularExpression::escape(QString::fromLatin1(OpenFailed));
    const QStringList none;
    // Adds one row. env defaults to empty, so only the library row needs to pass extra variables.
    auto row = [&](const char *name, const QStringList &args, int status, const QString &out, const QString &err,
                   const QStringList &env = {}) { QTest::newRow(name) << args << status << out << err << env; };

    // "@" stands for the simulated card's address and "@absent" for a refused port; exitStatus
    // swaps them in when the row runs.
    row("info", {"@", "info"}, 0,
        "type:      32In32Out \\(code 7\\)\\ninputs:    32\\noutputs:   32\\nfirmware:  12\\nconnected: yes\\n"
        "frame:     \\d+\\n",
        "");
    row("read", {"@", "read"}, 0, "group 0  inputs 0x[0-9A-F]{8}  outputs 0x[0-9A-F]{8}  on: .+\\n", "");
    row("read one group", {"@", "read", "-g", "0"}, 0, "group 0  inputs .*\\n", "");
    row("pulse-busy, idle", {"@", "pulse-busy", "6"}, 0, "idle\\n", "");
    row("help", {"--help"}, 0, "(?s)Usage: .*write LINE on\\|off.*", "");

    // An unreachable card is a run-time failure (status 1) for every command, printed with the
    // same open-failed text.
    row("info, card absent", {"@absent", "info"}, 1, "", openFailed);
    row("write, card absent", {"@absent", "write", "5", "on"}, 1, "", openFailed);
    row("watch, card absent", {"@absent", "watch", "-d", "1"}, 1, "", openFailed);
    row("record, card absent", {"@absent", "record", "-d", "1", "--csv", "@tmp/x.csv"}, 1, "", openFailed);
    row("write, line the card lacks", {"@", "write", "40", "on"}, 1, "", "Error Code\\(16\\):bitno Error\\n");
    row("record, file cannot be written", {"@", "record", "-d", "1", "--vcd", "/nonexistent/x.vcd"}, 1, "",
        "keldactl: cannot write /nonexistent/x.vcd: .*\\n");
    // KELDA_LIBRARY_DIR points keldactl's library loader at a directory with no library, which is
    // a run-time failure, not a usage error.
    row("library missing", {"@", "info"}, 1, "", "keldactl: cannot load the KELDA_Net library from /nonexistent: .*\\n",
        {"KELDA_LIBRARY_DIR=/nonexistent"});

    // From here on each row is rejected before any card is contacted, with status 2 and nothing on
    // standard output.
    row("no command", {}, 2, "", usage);
    row("unknown command", {"@", "frobnicate"}, 2, "", usage);
    row("unknown option", {"@", "info", "--loud"}, 2, "", usage);
    row("transport", {"-t", "usb", "info"}, 2, "", usage);
    row("serial without a port", {"-t", "serial", "info"}, 2, "", usage);
    row("pcie card number", {"-t", "pcie", "-a", "16", "info"}, 2, "", usage);
    row("net address without port", {"-a", "127.0.0.1", "info"}, 2, "", usage);
    row("net port out of range", {"-a", "127.0.0.1:70000", "info"}, 2, "", usage);
    row("read, group the card lacks", {"@", "read", "-g", "1"}, 2, "", usage);
    row("write, level", {"@", "write", "5", "maybe"}, 2, "", usage);
    row("write, line not a number", {"@", "write", "five", "on"}, 2, "", usage);
    row("write, negative line", {"@", "write", "-1", "on"}, 2, "", usage);
    row("write, line beyond 16 bits", {"@", "write", "65536", "on"}, 2, "", usage);
    row("write, missing level", {"@", "write", "5"}, 2, "", usage);
    // A bad unit gets its own message naming the allowed units, followed by the usage hint line,
    // unlike the generic usage rows.
    row("delay-off, unit", {"@", "delay-off", "0.3", "2"}, 2, "", "keldactl: delay-off: the unit is 0.1, 0.5 or 1 .*\\n.*\\n");
    row("delay-off, count 0", {"@", "delay-off", "1", "0"}, 2, "", usage);
    row("delay-off, count 10", {"@", "delay-off", "1", "10"}, 2, "", usage);
    row("pulse, port out of range", {"@", "pulse", "8", "-n", "1", "--on", "1", "--off", "1"}, 2, "",
        "keldactl: pulse: the port is 0 to 7, not 8\\n.*\\n");
    row("pulse-stop, port out of range", {"@", "pulse-stop", "9"}, 2, "", usage);
    row("pulse-busy, port out of range", {"@", "pulse-busy", "12"}, 2, "", usage);
    row("pulse, count missing", {"@", "pulse", "3", "--on", "1", "--off", "1"}, 2, "", usage);
    row("pulse, count 0", {"@", "pulse", "3", "-n", "0", "--on", "1", "--off", "1"}, 2, "", usage);
    row("pulse, time beyond 16 bits", {"@", "pulse", "3", "-n", "1", "--on", "70000", "--off", "1"}, 2, "", usage);
    row("watch, format", {"@", "watch", "-f", "xml"}, 2, "", usage);
    row("watch, duration 0", {"@", "watch", "-d", "0"}, 2, "", usage);
    row("watch, duration not a number", {"@", "watch", "-d", "soon"}, 2, "", usage);
    row("record without a file", {"@", "record", "-d", "1"}, 2, "", usage);
    row("scan, timeout", {"scan", "--timeout", "0"}, 2, "", usage);
    row("set-ip, MAC", {"set-ip", "02-DE-00-00-00-01", "10.0.0.9"}, 2, "", usage);
    row("set-ip, address", {"set-ip", "02:DE:00:00:00:01", "10.0.0"}, 2, "", usage);
    row("set-mac, new MAC", {"set-mac", "02:DE:00:00:00:01", "02:DE:00:00:00"}, 2, "", usage);
    Q_UNUSED(none)
}

// Runs one row and checks the status and both streams against whole-output patterns.
void TestKeldactl::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QStringList, env);
    // Gives "@tmp" a real, writable directory for rows such as the CSV record to an absent card.
    QTemporaryDir dir;
    QStringList args;
    for (const QString &a : arguments) {
        if (a == QLatin1String("@"))
            args << QStringLiteral("-a") << address();
        else if (a == QLatin1String("@absent"))
            args << QStringLiteral("-a") << QStringLiteral("127.0.0.1:%1").arg(closedPort());
        else
            args << QString(a).replace(QLatin1String("@tmp"), dir.path());
    }
    // keldactl runs with the row's extra environment entries on top of the test's own environment.
    const Outcome o = keldactl(args, env);
    QVERIFY2(o.status == status, qPrintable(describe(o)));
    // anchoredPattern makes each pattern match the entire stream, so an empty pattern requires the
    // stream to be empty and stray extra lines fail the row.
    const auto whole = [](const QString &pattern) {
        return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
    };
    QVERIFY2(whole(out).match(QString::fromUtf8(o.out)).hasMatch(), qPrintable(describe(o)));
    QVERIFY2(whole(err).match(QString::fromUtf8(o.err)).hasMatch(), qPrintable(describe(o)));
}

// A rejected line must leave the card alone, and a write must show up both in the card's own log
// and in a later read.
void TestKeldactl::writeAndReadBack()
{
    const QStringList a = {QStringLiteral("-a"), address()};
    // Mark in the simulator log; only output events after it count for this write.
    int from = sim.events.size();
    Outcome o = keldactl(a + QStringList{"write", "37", "on"});
    QCOMPARE(o.status, 1); // a 32-line card has no line 37
    o = keldactl(a + QStringList{"write", "7", "on"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    // Confirmed by the card: the output event is in before keldactl ends.
    QTRY_COMPARE_WITH_TIMEOUT(outputEvents(7, from).size(), 1, 10000);
    QCOMPARE(outputEvents(7, from).first().value(QStringLiteral("level")).toInt(), 1);
    o = keldactl(a + QStringList{"read"});
    QVERIFY2(o.out.contains(" out7"), qPrintable(describe(o)));

    // A new mark, so the switch-on event above is not counted as the switch-off.
    from = sim.events.size();
    o = keldactl(a + QStringList{"write", "7", "off"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QTRY_COMPARE_WITH_TIMEOUT(outputEvents(7, from).size(), 1, 10000);
    QCOMPARE(outputEvents(7, from).first().value(QStringLiteral("level")).toInt(), 0);
    o = keldactl(a + QStringList{"read"});
    QVERIFY2(!o.out.contains(" out7"), qPrintable(describe(o)));
}

// delay-off with unit 0.1 and count 2 must give output 0 exactly two events: on, then off after
// the delay. The 30 s timeout only allows for a slow machine.
void TestKeldactl::delayOffSwitchesOutputZeroOff()
{
    const int from = sim.events.size();
    const Outcome o = keldactl({QStringLiteral("-a"), address(), "delay-off", "0.1", "2"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QTRY_COMPARE_WITH_TIMEOUT(outputEvents(0, from).size(), 2, 30000);
    const QVector<QJsonObject> events = outputEvents(0, from);
    QCOMPARE(events[0].value(QStringLiteral("level")).toInt(), 1);
    QCOMPARE(events[1].value(QStringLiteral("level")).toInt(), 0);
}

// A positive train of 3 pulses on port 2 yields 6 output events alternating 1 and 0, and
// pulse-busy reports idle once --wait has returned.
void TestKeldactl::pulseTrainAndBusy()
{
    const QStringList a = {QStringLiteral("-a"), address()};
    int from = sim.events.size();
    Outcome o = keldactl(a + QStringList{"pulse", "2", "-n", "3", "--on", "5", "--off", "5", "--positive", "--wait"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    // --wait returned once the card said the train was over: six edges.
    QTRY_COMPARE_WITH_TIMEOUT(outputEvents(2, from).size(), 6, 10000);
    const QVector<QJsonObject> edges = outputEvents(2, from);
    QStringList levels;
    for (const QJsonObject &e : edges)
        levels << QString::number(e.value(QStringLiteral("level")).toInt());
    QCOMPARE(levels.join(QLatin1Char(' ')), QStringLiteral("1 0 1 0 1 0"));
    // After --wait the train is over, so the port must already read as idle.
    o = keldactl(a + QStringList{"pulse-busy", "2"});
    QCOMPARE(o.out, QByteArray("idle\n"));

    // An endless train runs on in the card after keldactl has ended, until
    // another keldactl stops it.
    const auto pulsesOf = [&] { return sim.command(QStringLiteral("status 0")).value(0); };
    // Count 65535 is the train this test treats as endless. keldactl returns without --wait while
    // the card keeps pulsing, as the simulator's status then shows.
    o = keldactl(a + QStringList{"pulse", "4", "-n", "65535", "--on", "50", "--off", "50"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    // The simulator's status reply names the running trains, here one on port 4.
    QVERIFY2(pulsesOf().contains(QLatin1String("pulses 4:")), qPrintable(pulsesOf()));
    o = keldactl(a + QStringList{"pulse-stop", "4"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    // After pulse-stop the status reply must end in "pulses none", so no train is left for later
    // tests.
    QVERIFY2(pulsesOf().endsWith(QLatin1String("pulses none")), qPrintable(pulsesOf()));
}

// Each state report keldactl prints as JSONL must match one report the card sent, with no gaps or
// repeats, and "changed" must name in5 exactly when bit 5 of the inputs changed.
void TestKeldactl::watchShowsEveryReportOnceInOrder()
{
    const int from = sim.events.size();
    QProcess watch;
    // A 2 second watch, so the child ends by itself and waitForFinished below can collect it.
    startKeldactl(watch, {QStringLiteral("-a"), address(), "watch", "-d", "2", "-f", "jsonl"});
    QVERIFY(watch.waitForStarted(30000));
    // Index in the simulator log of the watch's connect event; the toggle only starts after it so
    // the watch sees the changes.
    int connectAt = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            sim.readLines();
            for (int i = from; i < sim.events.size() && connectAt < 0; ++i) {
                if (sim.events[i].value(QStringLiteral("event")) == QLatin1String("connect"))
                    connectAt = i;
            }
            return connectAt >= 0;
        },
        30000));
    // The simulator is told to toggle input 5 while the watch runs and answers "ok" on success.
    QCOMPARE(sim.command(QStringLiteral("toggle 0 5 100")).value(0), QStringLiteral("ok"));
    QVERIFY(watch.waitForFinished(120000));
    // The toggle is set back with 0 once the watch is over, so later tests do not see input 5
    // moving.
    QCOMPARE(sim.command(QStringLiteral("toggle 0 5 0")).value(0), QStringLiteral("ok"));
    const QByteArray err = watch.readAllStandardError();
    QVERIFY2(watch.exitStatus() == QProcess::NormalExit && watch.exitCode() == 0, err.constData());

    // The reports as the card sent them, from the watch's connection on.
    sim.readLines();
    // Only state replies after the connect count as sent reports; heartbeats and other replies are
    // left out.
    QVector<QJsonObject> sent;
    for (int i = connectAt; i < sim.events.size(); ++i) {
        const QJsonObject &e = sim.events[i];
        if (e.value(QStringLiteral("event")) == QLatin1String("reply") && e.value(QStringLiteral("kind")) == QLatin1String("state"))
            sent << e;
    }
    // One JSON object per line; the empty piece after the last newline is skipped below.
    const QList<QByteArray> lines = watch.readAllStandardOutput().split('\n');
    QVector<QJsonObject> seen;
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            seen << QJsonDocument::fromJson(line).object();
    }
    QVERIFY(!seen.isEmpty());
    // The watch starts with a report the card sent after the connection
    // came up; from there every report is there once, in order.
    int at = -1;
    // Finds where the watch's first frame sits among the sent reports; after that, seen[i] must
    // equal sent[at + i].
    for (int i = 0; i < sent.size() && at < 0; ++i) {
        if (sent[i].value(QStringLiteral("frame")).toInt() == seen[0].value(QStringLiteral("frame")).toInt())
            at = i;
    }
    QVERIFY2(at >= 0, "the watch's first frame was never sent");
    int toggles = 0;
    for (int i = 0; i < seen.size(); ++i) {
        // Stops before indexing past sent when the watch printed a report the card never sent.
        QVERIFY2(at + i < sent.size(), "the watch shows more reports than the card sent");
        const QJsonObject &s = sent[at + i];
        const QJsonObject &w = seen[i];
        const QString where = QStringLiteral("line %1: %2").arg(i).arg(QString::fromUtf8(QJsonDocument(w).toJson(QJsonDocument::Compact)));
        QVERIFY2(w.value(QStringLiteral("frame")).toInt() == s.value(QStringLiteral("frame")).toInt(), qPrintable(where));
        QVERIFY2(w.value(QStringLiteral("inputs")).toDouble() == s.value(QStringLiteral("inputs")).toDouble(), qPrintable(where));
        // The watch calls the output word "outputs", while the simulator's log calls it "word".
        QVERIFY2(w.value(QStringLiteral("outputs")).toDouble() == s.value(QStringLiteral("word")).toDouble(), qPrintable(where));
        if (i > 0) {
            const quint32 previous = quint32(seen[i - 1].value(QStringLiteral("frame")).toInt());
            const quint32 next = quint32(w.value(QStringLiteral("frame")).toInt());
            // framesMissed(previous, next) == 0 together with next != previous means each printed
            // frame directly follows the one before: none lost and none shown twice.
            QVERIFY2(next != previous && framesMissed(previous, next) == 0, qPrintable(where));
            QVERIFY2(w.value(QStringLiteral("t_us")).toDouble() >= seen[i - 1].value(QStringLiteral("t_us")).toDouble(),
                     qPrintable(where));
            // XOR keeps the bits that changed, and shifting by 5 takes bit 5 (in5). For example,
            // inputs 0x20 after 0x00 give 0x20, then 1 after the shift.
            const bool in5Changed = ((quint32(w.value(QStringLiteral("inputs")).toDouble())
                                      ^ quint32(seen[i - 1].value(QStringLiteral("inputs")).toDouble()))
                                     >> 5)
                                    & 1u;
            const QJsonArray changed = w.value(QStringLiteral("changed")).toArray();
            // "changed" must list in5 exactly when the bit changed, neither missing it nor naming
            // it for an unchanged bit.
            QVERIFY2(changed.contains(QStringLiteral("in5")) == in5Changed, qPrintable(where));
            toggles += in5Changed ? 1 : 0;
        }
    }
    // Whatever the machine's speed, a 2 s watch of a 50 ms toggle sees some.
    QVERIFY2(toggles >= 2, qPrintable(QStringLiteral("%1 toggles seen").arg(toggles)));
}

// A watch without -d runs until signalled. SIGTERM must end it with exit 0 and leave CSV that
// parses, including the row for a write made while it ran.
void TestKeldactl::watchCsvEndsCleanlyOnSigterm()
{
    QProcess watch;
    // Nothing else ends this watch: the test must send the signal itself.
    startKeldactl(watch, {QStringLiteral("-a"), address(), "watch", "-f", "csv"});
    QVERIFY(watch.waitForStarted(30000));
    QByteArray out;
    // The header comes once the callback is in place.
    QVERIFY(QTest::qWaitFor([&] { out += watch.readAllStandardOutput(); return out.contains('\n'); }, 30000));
    const Outcome o = keldactl({QStringLiteral("-a"), address(), "write", "9", "on"});
    QCOMPARE(o.status, 0);
    // Flushed as it comes: the row is there while the watch still runs.
    QVERIFY(QTest::qWaitFor([&] { out += watch.readAllStandardOutput(); return out.count('\n') >= 2; }, 30000));
    // The second line is already readable before the watch ends, which shows rows are flushed as
    // they are written.
    QCOMPARE(watch.state(), QProcess::Running);
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(60000));
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), 0);
    out += watch.readAllStandardOutput();
    // The output begins with the same header the CSV writer produces.
    QVERIFY(out.startsWith(CsvWriter::header()));
    // The whole output, including anything printed after SIGTERM, must parse as one recording, so
    // the last row cannot be cut off.
    QBuffer buffer(&out);
    buffer.open(QIODevice::ReadOnly);
    QVector<CardReport> rows;
    QString error;
    QVERIFY2(readCsvRecording(&buffer, &rows, &error), qPrintable(error));
    QVERIFY(!rows.isEmpty());
    // The final row holds out9 on, the level written during the watch.
    QVERIFY(rows.last().outputs & (1u << 9));
    QCOMPARE(keldactl({QStringLiteral("-a"), address(), "write", "9", "off"}).status, 0);
}

// One record run writes two VCD files and one CSV file at once. Each VCD must show every change of
// out3, once, at the host times found in the CSV, in both the project's reader and in sigrok-cli.
void TestKeldactl::recordPulseTrainUntilSigint()
{
    const QStringList a = {QStringLiteral("-a"), address()};
    // out3 starts on, so the train without --positive first takes it off; the expected edges
    // therefore start with falling.
    QCOMPARE(keldactl(a + QStringList{"write", "3", "on"}).status, 0);
    QTemporaryDir dir;
    const QString vcd1 = dir.filePath(QStringLiteral("one.vcd"));
    const QString vcd2 = dir.filePath(QStringLiteral("two.vcd"));
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    const int from = sim.events.size();
    QProcess record;
    // The 600 s duration is far longer than the test, so the recording is ended by SIGINT. The two
    // --vcd options check that several VCD targets are all written.
    startKeldactl(record, a + QStringList{"record", "-d", "600", "--vcd", vcd1, "--csv", csv, "--vcd", vcd2});
    QVERIFY(record.waitForStarted(30000));
    // The header is written once the levels are read and the callback is in.
    QVERIFY(QTest::qWaitFor([&] { QFile f(csv); return f.open(QIODevice::ReadOnly) && f.readAll().contains('\n'); }, 30000));

    // Ten pulses of 20 ms off and 20 ms on, and --wait returns after the card reports the train
    // over.
    const Outcome pulse = keldactl(a + QStringList{"pulse", "3", "-n", "10", "--on", "20", "--off", "20", "--wait"});
    QVERIFY2(pulse.status == 0, qPrintable(describe(pulse)));
    // Out3 was on: the (negative) train takes it off and on again ten times.
    // The files follow the recording; wait until the last edge is on disk.
    QVERIFY2(QTest::qWaitFor([&] { return out3Changes(readCsvFile(csv), 0x8) >= 20; }, 60000),
             qPrintable(QStringLiteral("%1 changes of out3 recorded").arg(out3Changes(readCsvFile(csv), 0x8))));
    ::kill(pid_t(record.processId()), SIGINT);
    // SIGINT must end the recording with a normal exit and status 0, like the end of its duration
    // would.
    QVERIFY(record.waitForFinished(60000));
    QCOMPARE(record.exitStatus(), QProcess::NormalExit);
    QVERIFY2(record.exitCode() == 0, record.readAllStandardError().constData());

    // What the card sent, with its own send times, by frame. keldasim's log
    // may still be on its way when a phase is looked up.
    QHash<int, double> sentAt;
    // Log index up to which collectSent has already looked, so repeated calls only scan new
    // events.
    int scanned = from;
    const auto collectSent = [&] {
        sim.readLines();
        for (; scanned < sim.events.size(); ++scanned) {
            const QJsonObject &e = sim.events[scanned];
            // Edges of a pulse train go out as pulse reports, with the frame
            // number; the report that ends a train repeats the last one.
            const int frame = e.value(QStringLiteral("frame")).toInt();
            // Only the first non-heartbeat reply per frame is kept, so the repeated report that
            // ends a train does not overwrite the send time of its edge.
            if (e.value(QStringLiteral("event")) == QLatin1String("reply")
                && e.value(QStringLiteral("kind")) != QLatin1String("heartbeat") && !sentAt.contains(frame))
                sentAt.insert(e.value(QStringLiteral("frame")).toInt(), e.value(QStringLiteral("t")).toDouble());
        }
    };
    // Read after the recorder ended, so the CSV is complete.
    const QVector<CardReport> rows = readCsvFile(csv);
    QVERIFY(!rows.isEmpty());
    // The card's send time of each recorded change of out3.
    const quint32 lastFrame = rows.last().frame;
    // Pumps keldasim's log until the last recorded frame has been seen, so every change looked up
    // below has its send time.
    QVERIFY(sim.pumpUntil([&] { collectSent(); return sentAt.contains(int(lastFrame)); }, 30000));
    QVector<qint64> hostTimes;
    QVector<double> cardTimes;
    // Starts from the on level, so the first change taken is the first off edge of the train.
    quint32 level = 0x8;
    // Rows whose out3 equals the previous level are skipped; each change adds the host time from
    // the CSV and the card's send time for the same frame.
    for (const CardReport &row : rows) {
        if ((row.outputs & 0x8u) == level)
            continue;
        level = row.outputs & 0x8u;
        hostTimes << row.timeUs;
        QVERIFY2(sentAt.contains(int(row.frame)), qPrintable(QStringLiteral("frame %1 never sent").arg(row.frame)));
        cardTimes << sentAt.value(int(row.frame));
    }
    // The virtual card keeps its 20 ms unless the machine starves it (it
    // then stretches phases and may fold edges together); that is the card,
    // not keldactl, so it is told and the phases are not held against it.
    bool cardOnTime = hostTimes.size() == 20;
    for (int i = 1; i < cardTimes.size(); ++i)
        cardOnTime = cardOnTime && qAbs(cardTimes[i] - cardTimes[i - 1] - 20000) <= 2000;
    // When the card itself fell behind, the test only warns and skips the phase checks, and still
    // checks the edges themselves.
    if (!cardOnTime)
        qWarning("the virtual card fell behind its own 20 ms phases (busy machine): phases not checked (%d changes; card times %s)", int(hostTimes.size()), qPrintable([&] { QStringList l; for (double t : cardTimes) l << QString::number(qint64(t)); return l.join(QLatin1Char(' ')); }()));

    // Both VCD files must pass the same checks.
    for (const QString &vcd : {vcd1, vcd2}) {
        // Every change the card sent, once, at its time, in our reader.
        QFile file(vcd);
        QVERIFY(file.open(QIODevice::ReadOnly));
        VcdTrace trace;
        QString error;
        QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
        const VcdSignal *out3 = trace.find(QStringLiteral("out3"));
        QVERIFY(out3);
        // Reports the host received within one microsecond are written a
        // microsecond apart, so that every edge keeps a time of its own.
        QVector<qint64> fileTimes;
        // Moves equal or earlier host times up to 1 µs after the previous one. For example, host
        // times 1000, 1000 and 1005 become 1000, 1001 and 1005.
        qint64 previous = 0;
        for (const qint64 t : hostTimes)
            fileTimes << (previous = qMax(t, previous + 1));
        // One more change than edges: the first entry is out3's level at the start of the file.
        QCOMPARE(out3->changes.size(), hostTimes.size() + 1);
        for (int i = 1; i < out3->changes.size(); ++i) {
            QCOMPARE(out3->changes[i].value, i % 2 == 1 ? '0' : '1'); // falling, rising, ...
            QCOMPARE(out3->changes[i].time, fileTimes[i - 1]);
        }
        // And in a reader nobody here wrote, which keeps only the last value
        // per timestamp: the same edges.
        QString problem;
        // sigrok-cli keeps only the last value per timestamp, so two edges written at the same
        // time would show up as fewer entries here.
        const QStringList edges = sigrokEdges(vcd, QStringLiteral("out3"), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY2(edges.size() == hostTimes.size() + 1, qPrintable(edges.join(QLatin1Char(' '))));
        // The starting value, on at time 0, comes first.
        QCOMPARE(edges.first(), QStringLiteral("1@0"));
        for (int i = 1; i < edges.size(); ++i) {
            QCOMPARE(edges[i].left(1), QString::number(i % 2 == 1 ? 0 : 1));
            // mid(2) skips the value character and '@', leaving the time, which must equal the
            // adjusted host time.
            QCOMPARE(edges[i].mid(2).toLongLong(), fileTimes[i - 1]);
        }
        if (!cardOnTime)
            continue;
        // Each phase is 20 ms on the card. The host's times add its own
        // delivery jitter on a busy machine; where they stray, the card's
        // send times of the same reports must keep the phase.
        for (int i = 1; i < hostTimes.size(); ++i) {
            // Each phase must be 20 ms within 2 ms on the host, or else on the card for the same
            // reports. Host jitter alone only warns.
            const qint64 phase = hostTimes[i] - hostTimes[i - 1];
            const double cardPhase = cardTimes[i] - cardTimes[i - 1];
            QVERIFY2(qAbs(phase - 20000) <= 2000 || qAbs(cardPhase - 20000) <= 2000,
                     qPrintable(QStringLiteral("phase %1: %2 us on the host, %3 us on the card").arg(i).arg(phase).arg(cardPhase)));
            if (qAbs(phase - 20000) > 2000)
                qWarning("phase %d: %lld us on the host (delivery jitter), %.0f us on the card", i, phase, cardPhase);
        }
    }
}

// With -d 0.3, keldactl ends the recording itself and exits 0, leaving a complete VCD.
void TestKeldactl::recordForItsDuration()
{
    QTemporaryDir dir;
    const QString vcd = dir.filePath(QStringLiteral("quiet.vcd"));
    const Outcome o = keldactl({QStringLiteral("-a"), address(), "record", "-d", "0.3", "--vcd", vcd});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QFile file(vcd);
    QVERIFY(file.open(QIODevice::ReadOnly));
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdRecording(&file, &trace, &error), qPrintable(error));
    // 64 signals, the card's 32 inputs and 32 outputs as info reports them, and every one is
    // declared even when nothing changed.
    QCOMPARE(trace.signalList.size(), 64);
    // The scope is the card's address with dots and the colon turned into underscores. For
    // example, port 5000 gives 127_0_0_1_5000.
    QCOMPARE(trace.signalList.first().scope, QStringLiteral("127_0_0_1_%1").arg(sim.ports.value(0)));
    // The file's end mark is the recording's own length.
    QVERIFY2(trace.endTime >= 300000, qPrintable(QString::number(trace.endTime)));
}

// socat makes a pseudo-terminal whose path is linked at line and forwards it to the simulator's
// TCP port, so keldactl's serial transport reaches the same card.
void TestKeldactl::serialTransport()
{
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
    QTemporaryDir dir;
    const QString line = dir.filePath(QStringLiteral("ttyKELDA"));
    QProcess socat;
    // socat's error output goes straight to the test's log, which shows why the link might not
    // appear.
    socat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The line stays up for several opens one after another.
    socat.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=%1").arg(line),
                                          QStringLiteral("tcp:127.0.0.1:%1").arg(sim.ports.value(0))});
    QVERIFY(socat.waitForStarted(10000));
    // The link exists only once socat has set up the pseudo-terminal; keldactl must not open it
    // earlier.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(line); }, 30000));
    // Ends socat on every way out of the test, including failed checks: first terminate, then kill
    // if it does not stop within 10 s.
    const auto stop = qScopeGuard([&] {
        socat.terminate();
        if (!socat.waitForFinished(10000))
            socat.kill();
        socat.waitForFinished(10000);
    });
    const int from = sim.events.size();
    // The serial write has to show up in the simulator's log like a network write.
    Outcome o = keldactl({"-t", "serial", "-a", line, "write", "6", "on"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QTRY_COMPARE_WITH_TIMEOUT(outputEvents(6, from).size(), 1, 10000);
    QCOMPARE(outputEvents(6, from).first().value(QStringLiteral("level")).toInt(), 1);

    // A path that is no pseudo-terminal gives the same open-failed message and status as an absent
    // network card.
    o = keldactl({"-t", "serial", "-a", dir.filePath(QStringLiteral("ttyNone")), "info"});
    QCOMPARE(o.status, 1);
    QCOMPARE(o.err, QByteArray(OpenFailed));
}

// Without a configuration, info works for the default card and a train with --wait runs on card 0,
// while card 3 cannot be opened.
void TestKeldactl::pcieTransport()
{
    // The emulated cards live in keldactl's own process: each run starts
    // with a fresh card.
    Outcome o = keldactl({"-t", "pcie", "info"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QVERIFY2(o.out.startsWith("type:      32In32Out (code 7)\n"), qPrintable(describe(o)));
    // "-a 0" picks card 0 by number, and --wait must return once the emulated card's train is
    // over.
    o = keldactl({"-t", "pcie", "-a", "0", "pulse", "1", "-n", "2", "--on", "5", "--off", "5", "--positive", "--wait"});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    // Without a configuration, card 3 does not exist and the open fails like an absent card.
    o = keldactl({"-t", "pcie", "-a", "3", "write", "5", "on"});
    QCOMPARE(o.status, 1);
    QCOMPARE(o.err, QByteArray(OpenFailed));

    // Card 3 is there when the configuration says so.
    QTemporaryDir config;
    // The configuration file goes in a temporary directory that is handed to keldactl as
    // XDG_CONFIG_HOME, so the user's own configuration is not touched.
    QFile file(config.filePath(QStringLiteral("KELDA_PCIE.cfg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("cards = 0, 3\n");
    file.close();
    // With the configuration listing cards 0 and 3, the same write to card 3 now succeeds.
    o = keldactl({"-t", "pcie", "-a", "3", "write", "5", "on"}, {QStringLiteral("XDG_CONFIG_HOME=") + config.path()});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
}

// The tests need an event loop for QProcess and waiting, but no GUI.
QTEST_GUILESS_MAIN(TestKeldactl)
#include "tst_keldactl.moc"
