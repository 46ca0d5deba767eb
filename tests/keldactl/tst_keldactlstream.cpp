// keldactl watch and record as processes against keldasim as a process: a
// card that goes away (killed, frozen, restarted behind a relay) and what
// the exit status, standard error, standard output and the files say then;
// the files' replacement; the levels at the start; the lines chosen; output
// that cannot be written.

#include "tests/keldactl/keldactlrun.h"
#include "tests/keldasim/simprocess.h"

#include "shared/recording/csvwriter.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

// A TCP relay on 127.0.0.1 between keldactl and a card. cut() closes every
// connection it carries; the next ones go to the card set last, as if the
// card had restarted (with its own frame numbers).
class Relay : public QObject
{
public:
    Relay() { connect(&server, &QTcpServer::newConnection, this, &Relay::accept); }

    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    void setCard(quint16 port) { cardPort = port; }
    void cut()
    {
        for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
            socket->abort();
            socket->deleteLater();
        }
    }

private:
    void accept()
    {
        while (QTcpSocket *host = server.nextPendingConnection()) {
            host->setParent(this);
            auto *card = new QTcpSocket(this);
            const auto toCard = [host, card] {
                if (card->state() == QAbstractSocket::ConnectedState)
                    card->write(host->readAll());
            };
            connect(host, &QTcpSocket::readyRead, card, toCard);
            connect(card, &QTcpSocket::connected, card, toCard);
            connect(card, &QTcpSocket::readyRead, host, [host, card] { host->write(card->readAll()); });
            // Either side gone closes the other.
            connect(host, &QTcpSocket::disconnected, card, &QTcpSocket::abort);
            connect(card, &QTcpSocket::disconnected, host, &QTcpSocket::abort);
            connect(card, &QTcpSocket::errorOccurred, host, &QTcpSocket::abort);
            card->connectToHost(QHostAddress::LocalHost, cardPort);
        }
    }

    QTcpServer server;
    quint16 cardPort = 0;
};

// "frame N" from a keldasim status line.
int frameOf(const QString &status)
{
    const QRegularExpression frame(QStringLiteral(" frame (\\d+) "));
    const QRegularExpressionMatch m = frame.match(status);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QVector<QJsonObject> jsonLines(const QByteArray &out)
{
    QVector<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    }
    return objects;
}

bool hasEvent(const QVector<QJsonObject> &lines, const QString &event)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QJsonObject &o) { return o.value(QStringLiteral("event")).toString() == event; });
}

} // namespace

class TestKeldactlStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void cardGoesAway_data();
    void cardGoesAway();
    void usage_data();
    void usage();
    void filesStayUntilTheRecordingIsDone_data();
    void filesStayUntilTheRecordingIsDone();
    void levelsAtTheStart_data();
    void levelsAtTheStart();
    void recordChosenLines();
    void lostOutputFails_data();
    void lostOutputFails();

private:
    QString address(int card = 0) const { return QStringLiteral("127.0.0.1:%1").arg(sim.ports.value(card)); }

    // Card 0 stays quiet; card 1 runs toggles where a test needs reports.
    SimProcess sim;
};

void TestKeldactlStream::initTestCase()
{
    QVERIFY(QFileInfo(QStringLiteral(KELDACTL)).isExecutable());
    QVERIFY(sim.start({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("--control")}, 2));
}

void TestKeldactlStream::cardGoesAway_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("format"); // of the watch beside the recording
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("killed") << "kill"
                            << "text" << false;
    QTest::newRow("frozen, then thawed") << "freeze"
                                         << "csv" << true;
    QTest::newRow("restarted") << "restart"
                               << "jsonl" << true;
}

// A record and a watch follow a card that goes away (and comes back): both
// say so on standard error with the library's text and end with status 1;
// the files mark the levels unknown from the loss on, until the card's next
// report; a restarted card's frame numbers are no lost reports.
void TestKeldactlStream::cardGoesAway()
{
    QFETCH(QString, fault);
    QFETCH(QString, format);
    QFETCH(bool, comesBack);
    SimProcess card;
    QVERIFY(card.start({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("--control")}, 2));
    const auto thaw = qScopeGuard([&] {
        if (fault == QLatin1String("freeze"))
            ::kill(pid_t(card.process.processId()), SIGCONT);
    });
    Relay relay;
    QVERIFY(relay.listen());
    relay.setCard(card.ports[0]);
    const quint16 port = fault == QLatin1String("restart") ? relay.port() : card.ports[0];
    const QStringList a = {QStringLiteral("-a"), QStringLiteral("127.0.0.1:%1").arg(port)};
    QCOMPARE(card.command(QStringLiteral("toggle 0 5 20")).value(0), QStringLiteral("ok"));

    QTemporaryDir dir;
    const QString vcd = dir.filePath(QStringLiteral("gap.vcd"));
    const QString csv = dir.filePath(QStringLiteral("gap.csv"));
    QProcess record;
    QProcess watch;
    startKeldactl(record, QStringList{"-v"} + a + QStringList{"record", "--vcd", vcd, "--csv", csv});
    startKeldactl(watch, a + QStringList{"watch", "-f", format});
    const auto stopBoth = qScopeGuard([&] {
        record.kill();
        watch.kill();
        record.waitForFinished(10000);
        watch.waitForFinished(10000);
    });
    QByteArray watchOut;
    QByteArray watchErr;
    QByteArray recordErr;
    const auto pump = [&] {
        watchOut += watch.readAllStandardOutput();
        watchErr += watch.readAllStandardError();
        recordErr += record.readAllStandardError();
    };
    const auto recorded = [&] { return readCsvFile(partFile(csv)).size(); };
    QVERIFY(QTest::qWaitFor([&] { pump(); return recorded() >= 5 && watchOut.count('\n') >= 7; }, 60000));

    int restartFrame = -1;
    if (fault == QLatin1String("kill")) {
        ::kill(pid_t(card.process.processId()), SIGKILL);
        QVERIFY(card.process.waitForFinished(30000));
    } else if (fault == QLatin1String("freeze")) {
        ::kill(pid_t(card.process.processId()), SIGSTOP);
    } else {
        // Card 1 stands in for card 0 restarted: quiet, at a frame number
        // that does not follow card 0's last one.
        QCOMPARE(card.command(QStringLiteral("toggle 0 5 0")).value(0), QStringLiteral("ok"));
        const int lastFrame = frameOf(card.command(QStringLiteral("status 0")).value(0));
        int level = 0;
        for (int i = 0; i < 8; ++i) {
            restartFrame = frameOf(card.command(QStringLiteral("status 1")).value(0));
            if (restartFrame != 0 && restartFrame != lastFrame && restartFrame != lastFrame % 255 + 1)
                break;
            level ^= 1;
            QCOMPARE(card.command(QStringLiteral("input 1 5 %1").arg(level)).value(0), QStringLiteral("ok"));
        }
        QVERIFY(restartFrame > 0 && restartFrame != lastFrame && restartFrame != lastFrame % 255 + 1);
        relay.setCard(card.ports[1]);
        relay.cut();
    }
    const QString lost = QStringLiteral("keldactl: link to the card lost at ");
    QVERIFY2(QTest::qWaitFor([&] { pump(); return recordErr.contains(lost.toLatin1()) && watchErr.contains(lost.toLatin1()); }, 60000),
             recordErr.constData());
    if (comesBack) {
        if (fault == QLatin1String("freeze"))
            ::kill(pid_t(card.process.processId()), SIGCONT);
        const QByteArray back = "keldactl: link to the card back at ";
        QVERIFY2(QTest::qWaitFor([&] { pump(); return recordErr.contains(back) && watchErr.contains(back); }, 60000),
                 recordErr.constData());
        if (fault == QLatin1String("restart"))
            QCOMPARE(card.command(QStringLiteral("toggle 1 5 20")).value(0), QStringLiteral("ok"));
        // The card is followed again.
        QVector<CsvNote> notes;
        QVERIFY(QTest::qWaitFor(
            [&] {
                pump();
                const int rows = readCsvFile(partFile(csv), &notes).size();
                return !notes.isEmpty() && rows >= notes.last().reportsBefore + 3;
            },
            60000));
    }
    ::kill(pid_t(record.processId()), SIGINT);
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(record.waitForFinished(60000));
    QVERIFY(watch.waitForFinished(60000));
    pump();
    QCOMPARE(record.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QVERIFY2(record.exitCode() == 1, recordErr.constData());
    QVERIFY2(watch.exitCode() == 1, watchErr.constData());

    // Standard error: the loss with the library's text, the return, and no
    // reports counted as lost for the card's own restart.
    const QRegularExpression lostLine(QStringLiteral(
        "keldactl: link to the card lost at \\d+\\.\\d{3} s, levels unknown from (\\d+\\.\\d{3}) s: Error Code\\(21\\):Not ready\\n"));
    const QRegularExpressionMatch lostMatch = lostLine.match(QString::fromUtf8(recordErr));
    QVERIFY2(lostMatch.hasMatch(), recordErr.constData());
    QVERIFY2(lostLine.match(QString::fromUtf8(watchErr)).hasMatch(), watchErr.constData());
    for (const QByteArray &err : {recordErr, watchErr}) {
        QVERIFY2(err.contains("link to the card back at") == comesBack, err.constData());
        QVERIFY2(err.contains("still down at the end") == !comesBack, err.constData());
        QVERIFY2(!err.contains("never arrived"), err.constData());
    }
    QVERIFY2(recordErr.contains(", 0 frames missed, ") && recordErr.contains("link lost 1 time\n"), recordErr.constData());

    // The CSV: a row saying the link was lost, at the time standard error
    // gave; after it only what came once the card was back.
    QVERIFY(partFile(csv).isEmpty() && partFile(vcd).isEmpty());
    QVector<CsvNote> notes;
    const QVector<CardReport> rows = readCsvFile(csv, &notes);
    QVERIFY(!rows.isEmpty());
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes[0].text, QStringLiteral("start"));
    const CsvNote &loss = notes[1];
    QCOMPARE(loss.text, QStringLiteral("link lost"));
    QVERIFY(!loss.hasLevels);
    QCOMPARE(QString::number(double(loss.timeUs) / 1e6, 'f', 3), lostMatch.captured(1));
    QVERIFY(loss.reportsBefore >= 5);
    // The card reported every 10 ms until it was killed or froze: its
    // levels are unknown from its last report, not from when the loss was
    // noticed. (The quiet card 0 before the relay's cut may have been heard
    // after its last report.)
    if (restartFrame < 0)
        QCOMPARE(loss.timeUs, rows[loss.reportsBefore - 1].timeUs);
    else
        QVERIFY(loss.timeUs >= rows[loss.reportsBefore - 1].timeUs);
    QCOMPARE(rows.size() > loss.reportsBefore, comesBack);
    if (restartFrame >= 0)
        QCOMPARE(int(rows[loss.reportsBefore].frame), restartFrame);

    // The VCD: in5 unknown from the loss (a microsecond after the change
    // before if that is later: only in5 changes), known again with the
    // card's next report, else to the end.
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdFile(vcd, &trace, &error), qPrintable(error));
    const VcdSignal *in5 = trace.find(QStringLiteral("in5"));
    QVERIFY(in5);
    int x = -1;
    for (int i = 0; i < in5->changes.size(); ++i) {
        if (in5->changes[i].value == 'x') {
            QCOMPARE(x, -1);
            x = i;
        }
    }
    QVERIFY(x > 0);
    QCOMPARE(in5->changes[x].time, std::max(loss.timeUs, in5->changes[x - 1].time + 1));
    QCOMPARE(x + 1 < in5->changes.size(), comesBack);
    QVERIFY(trace.endTime > in5->changes[x].time);
    // sigrok reads it through, the edges after the gap included.
    QString problem;
    const QStringList edges = sigrokEdges(vcd, QStringLiteral("in5"), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!edges.isEmpty());
    QCOMPARE(edges.last().mid(2).toLongLong() > in5->changes[x].time, comesBack);

    // The watch says it in its own format.
    if (format == QLatin1String("text")) {
        QVERIFY2(watchOut.contains(" link lost, levels unknown (noticed at "), watchOut.right(2000).constData());
        QVERIFY2(watchOut.contains("Error Code(21):Not ready\n"), watchOut.right(2000).constData());
        QCOMPARE(watchOut.contains(" link back\n"), comesBack);
    } else if (format == QLatin1String("csv")) {
        QBuffer buffer(&watchOut);
        buffer.open(QIODevice::ReadOnly);
        QVector<CardReport> watched;
        QVector<CsvNote> watchNotes;
        QVERIFY2(readCsvRecording(&buffer, &watched, &error, &watchNotes), qPrintable(error));
        QCOMPARE(watchNotes.size(), 2);
        QCOMPARE(watchNotes[1].text, QStringLiteral("link lost"));
        QCOMPARE(watched.size() > watchNotes[1].reportsBefore, comesBack);
    } else {
        const QVector<QJsonObject> lines = jsonLines(watchOut);
        QVERIFY(hasEvent(lines, QStringLiteral("link lost")));
        QCOMPARE(hasEvent(lines, QStringLiteral("link back")), comesBack);
        for (const QJsonObject &o : lines) {
            if (o.value(QStringLiteral("event")) == QLatin1String("link lost"))
                QCOMPARE(o.value(QStringLiteral("error")).toString(), QStringLiteral("Error Code(21):Not ready"));
        }
    }
}

void TestKeldactlStream::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err"); // a pattern for all of standard error
    const QString usage = QStringLiteral("keldactl: %1\\nUsage: keldactl \\w+ .*\\nTry 'keldactl \\w+ --help'.\\n");
    const QString seconds = usage.arg(QStringLiteral("%1: -d: not a number of seconds from 0.001 on: .*"));
    QTest::newRow("record, 0.1 us") << QStringList{"@", "record", "-d", "1e-7", "--csv", "@tmp/a.csv"} << 2
                                    << seconds.arg(QStringLiteral("record"));
    QTest::newRow("watch, under a millisecond") << QStringList{"@", "watch", "-d", "0.0009"} << 2
                                                << seconds.arg(QStringLiteral("watch"));
    QTest::newRow("record, a millisecond") << QStringList{"@", "record", "-d", "0.001", "--csv", "@tmp/a.csv"} << 0
                                           << QString();
    QTest::newRow("one file as VCD and CSV") << QStringList{"@", "record", "--vcd", "@tmp/a", "--csv", "@tmp/a"} << 2
                                             << usage.arg(QStringLiteral("record: .*/a is given twice"));
    QTest::newRow("one file by two names")
        << QStringList{"@", "record", "--vcd", "@tmp/a", "--vcd", "@tmp/../" + QStringLiteral("@dirname/a")} << 2
        << usage.arg(QStringLiteral("record: .*/a is given twice"));
    QTest::newRow("lines, not lines") << QStringList{"@", "record", "--vcd", "@tmp/a", "--lines", "pin3"} << 2
                                      << usage.arg(QStringLiteral("record: --lines: 'pin3' is not inN, .*"));
    QTest::newRow("lines beyond the card") << QStringList{"@", "record", "--vcd", "@tmp/a", "--lines", "in0,out40"}
                                           << 2
                                           << usage.arg(QStringLiteral(
                                                  "record: --lines: line 40 is beyond the card's lines 0 to 31"));
    QTest::newRow("lines on a watch") << QStringList{"@", "watch", "--lines", "in0"} << 2 << usage.arg(".*");
}

void TestKeldactlStream::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, err);
    QTemporaryDir dir;
    const Outcome o = keldactl(expandArguments(
        arguments, {{QStringLiteral("@"), address()}},
        {{QStringLiteral("@tmp"), dir.path()}, {QStringLiteral("@dirname"), QFileInfo(dir.path()).fileName()}}));
    QVERIFY2(o.status == status, qPrintable(describe(o)));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(QString::fromUtf8(o.err)).hasMatch(),
             qPrintable(describe(o)));
    // Nothing left behind when the recording never started.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), status == 0 ? 1 : 0);
}

void TestKeldactlStream::filesStayUntilTheRecordingIsDone_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("card absent") << QStringList{"@absent", "record", "-d", "1", "--vcd", "@keep", "--csv", "@new"} << 1
                                 << false;
    QTest::newRow("one file twice") << QStringList{"@", "record", "-d", "0.1", "--vcd", "@keep", "--csv", "@keep"} << 2
                                    << false;
    QTest::newRow("lines the card lacks")
        << QStringList{"@", "record", "-d", "0.1", "--vcd", "@keep", "--lines", "in99"} << 2 << false;
    QTest::newRow("recorded") << QStringList{"@", "record", "-d", "0.1", "--vcd", "@keep"} << 0 << true;
    QTest::newRow("recorded through a link") << QStringList{"@", "record", "-d", "0.1", "--vcd", "@link"} << 0 << true;
}

// A recording replaces its file only when it is complete: an old file stays
// whole when the card is absent or the command line wrong, and keeps its
// mode (and its links) when replaced.
void TestKeldactlStream::filesStayUntilTheRecordingIsDone()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString keep = dir.filePath(QStringLiteral("keep.vcd"));
    const QString link = dir.filePath(QStringLiteral("link.vcd"));
    const QString fresh = dir.filePath(QStringLiteral("new.csv"));
    {
        QFile file(keep);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an earlier recording\n");
    }
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                                        | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(keep, mode));
    QVERIFY(QFile::link(keep, link));
    const Outcome o = keldactl(expandArguments(
        arguments, {{QStringLiteral("@"), address()}},
        {{QStringLiteral("@keep"), keep}, {QStringLiteral("@link"), link}, {QStringLiteral("@new"), fresh}}));
    QVERIFY2(o.status == status, qPrintable(describe(o)));
    QFile file(keep);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    if (replaced) {
        QVERIFY2(data.startsWith("$date "), data.left(200).constData());
        QCOMPARE(QFileInfo(keep).permissions() & modeBits, mode);
    } else {
        QCOMPARE(data, QByteArray("an earlier recording\n"));
    }
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(!QFile::exists(fresh));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), 2);
}

void TestKeldactlStream::levelsAtTheStart_data()
{
    QTest::addColumn<QStringList>("arguments"); // @file: the CSV written
    QTest::addColumn<QString>("line");          // a pattern for the line after the header
    QTest::newRow("watch, text") << QStringList{"watch", "-d", "0.2"}
                                 << " +0\\.000000 +- +0 0x00000008 0x00000020 start, on: in3 out5";
    QTest::newRow("watch, csv") << QStringList{"watch", "-d", "0.2", "-f", "csv"}
                                << "0,,0,0x00000008,0x00000020,start";
    QTest::newRow("watch, jsonl")
        << QStringList{"watch", "-d", "0.2", "-f", "jsonl"}
        << QRegularExpression::escape(
               QStringLiteral("{\"event\":\"start\",\"group\":0,\"inputs\":8,\"on\":[\"in3\",\"out5\"],\"outputs\":32,"
                              "\"t_us\":0}"));
    QTest::newRow("record, csv") << QStringList{"record", "-d", "0.2", "--csv", "@file"}
                                 << "0,,0,0x00000008,0x00000020,start";
}

// A quiet card sends nothing: what it was at the start is shown first.
void TestKeldactlStream::levelsAtTheStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    const QStringList a = {QStringLiteral("-a"), address()};
    QCOMPARE(keldactl(a + QStringList{"write", "5", "on"}).status, 0);
    QCOMPARE(sim.command(QStringLiteral("input 0 3 1")).value(0), QStringLiteral("ok"));
    const auto restore = qScopeGuard([&] {
        keldactl(a + QStringList{"write", "5", "off"});
        sim.command(QStringLiteral("input 0 3 0"));
    });
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("start.csv"));
    const Outcome o = keldactl(a + arguments.replaceInStrings(QStringLiteral("@file"), csv));
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    QByteArray out = o.out;
    if (arguments.contains(csv)) {
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        out = file.readAll();
    }
    const QList<QByteArray> lines = out.split('\n');
    const bool headed = !arguments.contains(QStringLiteral("jsonl"));
    QVERIFY2(lines.size() > (headed ? 1 : 0), out.constData());
    const QString first = QString::fromUtf8(lines[headed ? 1 : 0]);
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(line)).match(first).hasMatch(), qPrintable(first));
}

// --lines: the VCD has those wires and no others, for the viewers that
// misread wide files; the CSV clears the other lines' bits.
void TestKeldactlStream::recordChosenLines()
{
    const QStringList a = {QStringLiteral("-a"), address()};
    QCOMPARE(keldactl(a + QStringList{"write", "3", "on"}).status, 0);
    QCOMPARE(keldactl(a + QStringList{"write", "4", "on"}).status, 0);
    const auto restore = qScopeGuard([&] {
        keldactl(a + QStringList{"write", "3", "off"});
        keldactl(a + QStringList{"write", "4", "off"});
    });
    QTemporaryDir dir;
    const QString vcd = dir.filePath(QStringLiteral("few.vcd"));
    const QString csv = dir.filePath(QStringLiteral("few.csv"));
    const Outcome o = keldactl(a + QStringList{"record", "-d", "0.2", "--lines", "in0-7,out3", "--vcd", vcd, "--csv", csv});
    QVERIFY2(o.status == 0, qPrintable(describe(o)));
    VcdTrace trace;
    QString error;
    QVERIFY2(readVcdFile(vcd, &trace, &error), qPrintable(error));
    QStringList names;
    for (const VcdSignal &signal : trace.signalList)
        names << signal.name;
    QCOMPARE(names, (QStringList{"in0", "in1", "in2", "in3", "in4", "in5", "in6", "in7", "out3"}));
    QCOMPARE(trace.find(QStringLiteral("out3"))->changes.value(0).value, '1');
    QString problem;
    QCOMPARE(sigrokEdges(vcd, QStringLiteral("out3"), &problem).value(0), QStringLiteral("1@0"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVector<CsvNote> notes;
    readCsvFile(csv, &notes);
    QCOMPARE(notes.value(0).levels, (GroupLevels{0x0, 0x8}));
}

void TestKeldactlStream::lostOutputFails_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sink"); // "full": /dev/full; "1k": a file that may not grow past 1 KiB
    QTest::newRow("info") << QStringList{"@", "info"} << "full";
    QTest::newRow("read") << QStringList{"@", "read"} << "full";
    QTest::newRow("pulse-busy") << QStringList{"@", "pulse-busy", "2"} << "full";
    QTest::newRow("help") << QStringList{"--help"} << "full";
    QTest::newRow("watch, quiet card") << QStringList{"@", "watch", "-d", "1"} << "full";
    // With no end given, the watch must end by itself.
    QTest::newRow("watch jsonl, disk full") << QStringList{"@busy", "watch", "-f", "jsonl"} << "1k";
    QTest::newRow("watch csv, disk full") << QStringList{"@busy", "watch", "-f", "csv"} << "1k";
}

// Output that cannot be written makes the command fail, with the reason.
void TestKeldactlStream::lostOutputFails()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sink);
    QCOMPARE(sim.command(QStringLiteral("toggle 1 5 10")).value(0), QStringLiteral("ok"));
    const auto quiet = qScopeGuard([&] { sim.command(QStringLiteral("toggle 1 5 0")); });
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QStringList args = expandArguments(arguments, {{QStringLiteral("@"), address(0)}, {QStringLiteral("@busy"), address(1)}});
    // The shell sets the limit and keeps SIGXFSZ from ending keldactl: a
    // write past the limit fails as on a full disk.
    const QString redirect = sink == QLatin1String("full") ? QStringLiteral("exec \"$0\" \"$@\" >/dev/full")
                                                           : QStringLiteral("ulimit -f 1 && trap '' XFSZ && exec "
                                                                            "\"$0\" \"$@\" >\"$KELDA_OUT\"");
    QProcess shell;
    shell.setProcessEnvironment(environment({QStringLiteral("KELDA_OUT=") + out}));
    shell.start(QStringLiteral("bash"), QStringList{"-c", redirect, QStringLiteral(KELDACTL)} + args);
    QVERIFY(shell.waitForFinished(120000));
    const QByteArray err = shell.readAllStandardError();
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    QVERIFY2(shell.exitCode() == 1, err.constData());
    QVERIFY2(QRegularExpression(QStringLiteral("keldactl: writing standard output failed: (No space left on "
                                               "device|File too large)\\n$"))
                 .match(QString::fromUtf8(err))
                 .hasMatch(),
             err.constData());
    if (sink == QLatin1String("1k"))
        QCOMPARE(QFileInfo(out).size(), qint64(1024));
}

QTEST_GUILESS_MAIN(TestKeldactlStream)
#include "tst_keldactlstream.moc"
