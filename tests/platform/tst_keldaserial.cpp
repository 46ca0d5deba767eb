// KELDA over a pseudo-terminal: socat joins the terminal to the virtual
// board's TCP port, so the card behind the line is the real engine.

#include "tests/platform/callbackrecorder.h"
#include "tests/support/virtualboard.h"

#include <keldaboard.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QtTest>

#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Recorders live on the test's stack: the cards must stop calling them before
// they go, also when a check fails half-way.
auto closeCardsAtExit()
{
    return qScopeGuard([] {
        for (unsigned short c = 0; c < 16; ++c)
            iolb_board_close(c);
    });
}

// Set up in main() before any thread exists: a mount namespace of our own in
// which the lock folder is private, so the test never touches the system's
// locks and can lay a terminal over a listed port name.
bool privateMounts = false;
char privateLockDir[] = "/tmp/kelda-serial-locks-XXXXXX";

bool makePrivateMounts()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (!::mkdtemp(privateLockDir))
        return false;
    return ::mount(privateLockDir, "/run/lock", nullptr, MS_BIND, nullptr) == 0;
}

// The lock file Qt uses for a port name (observed behaviour of Qt 5.15).
QString qtLockFile(QString portName)
{
    portName.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        const QString d = QString::fromLatin1(dir);
        const QString file = d + QStringLiteral("/LCK..") + portName;
        if (::access(dir, R_OK) == 0 && (QFile::exists(file) || ::access(dir, W_OK) == 0))
            return file;
    }
    return QString();
}

QString firstLine(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readLine()).trimmed();
}

} // namespace

class TestKeldaSerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void openSwitchAndCallback();
    void lockedWhileOpen();
    void busyInTheListOfPorts();
    void secondOpenOfTheSamePort();
    void portHeldByAnotherProcess();
    void openFailures_data();
    void openFailures();
    void openByListedPortName();
    void reconnectWhenTheLineReturns();
    void quietCardCountsAsAway();
    void openAgain_data();
    void openAgain();

private:
    bool startLine();
    void stopLine();

    std::unique_ptr<VirtualBoard> board;
    QTemporaryDir dir;
    QString line; // the terminal's path
    std::unique_ptr<QProcess> socat;
};

void TestKeldaSerial::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QVERIFY(dir.isValid());
    line = dir.filePath(QStringLiteral("ttyKELDA"));
    board = std::make_unique<VirtualBoard>();
    QVERIFY(board->listen());
}

void TestKeldaSerial::cleanupTestCase()
{
    stopLine();
    board.reset();
}

void TestKeldaSerial::init()
{
    QVERIFY(startLine());
}

void TestKeldaSerial::cleanup()
{
    for (unsigned short c = 0; c < 16; ++c)
        iolb_board_close(c);
    stopLine();
}

bool TestKeldaSerial::startLine()
{
    socat = std::make_unique<QProcess>();
    socat->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    socat->start(QStringLiteral("socat"),
                 {QStringLiteral("pty,raw,echo=0,link=%1").arg(line),
                  QStringLiteral("tcp:127.0.0.1:%1").arg(board->port())});
    if (!socat->waitForStarted(5000))
        return false;
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(line) && t.elapsed() < 10000)
        QTest::qWait(10);
    return QFile::exists(line);
}

void TestKeldaSerial::stopLine()
{
    if (!socat)
        return;
    socat->terminate(); // socat removes its link on the way out
    if (!socat->waitForFinished(5000)) {
        socat->kill();
        socat->waitForFinished(5000);
    }
    socat.reset();
    QFile::remove(line);
}

void TestKeldaSerial::openSwitchAndCallback()
{
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    unsigned char firmware = 0, type = 0;
    QCOMPARE(iolb_board_getboardinfo(0, &firmware, &type), 0);
    QCOMPARE(int(type), 7);
    QCOMPARE(int(firmware), 12);
    QVERIFY(iolb_board_isconnected(0) != 0);

    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(0, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(0, 1, 1), 0);
    QVERIFY(board->output(1));
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return (c.output & 2u) && !(c.outputLast & 2u); }), 5000);
    QCOMPARE(iolb_write_outbit(0, 1, 1), 0); // unchanged level, confirmed by a group read
    QCOMPARE(iolb_write_outbit(0, 1, 0), 0);
    QVERIFY(!board->output(1));
    QCOMPARE(iolb_write_outbit(0, 40, 1), 16);

    QCOMPARE(iolb_board_pulser_pulse(0, 5, 1, 2, 10, 10, 0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        [] { unsigned char b = 1; return iolb_board_pulser_isbusy(0, 5, &b) == 0 && b == 0; }(), 5000);
    QCOMPARE(iolb_board_close(0), 0);
}

void TestKeldaSerial::lockedWhileOpen()
{
    const QString lockFile = qtLockFile(line);
    QVERIFY(!lockFile.isEmpty());
    QVERIFY(!QFile::exists(lockFile));
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    QVERIFY(QFile::exists(lockFile));
    QCOMPARE(firstLine(lockFile), QString::number(QCoreApplication::applicationPid()));

    // Qt's own serial port refuses the port while the card is open.
    {
        QSerialPort probe(line);
        QVERIFY(!probe.open(QIODevice::ReadWrite));
        QCOMPARE(probe.error(), QSerialPort::PermissionError);
    }
    QCOMPARE(iolb_board_close(0), 0);
    QVERIFY(!QFile::exists(lockFile));
    QSerialPort probe(line);
    QVERIFY2(probe.open(QIODevice::ReadWrite), qPrintable(probe.errorString()));
    probe.close();
}

void TestKeldaSerial::busyInTheListOfPorts()
{
    // QSerialPortInfo knows only ports the system lists, never a pseudo
    // terminal; in our own mount namespace the terminal takes the place of
    // a listed port.
    const QString name = QStringLiteral("ttyS0");
    if (!privateMounts || QSerialPortInfo(name).isNull())
        QSKIP("needs root for a private mount namespace and a listed ttyS0");
    const QString device = QStringLiteral("/dev/") + name;
    QVERIFY(::mount(line.toUtf8().constData(), device.toUtf8().constData(), nullptr, MS_BIND, nullptr) == 0);
    const auto unmount = qScopeGuard([&] { ::umount2(device.toUtf8().constData(), MNT_DETACH); });

    QVERIFY(!QSerialPortInfo(name).isBusy());
    QCOMPARE(iolb_board_open(name.toUtf8().constData(), 3), 0);
    QVERIFY(QSerialPortInfo(name).isBusy());
    bool listedBusy = false;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        if (info.portName() == name)
            listedBusy = info.isBusy();
    QVERIFY(listedBusy);
    // A busy port that this program holds answers the probe of the search.
    QCOMPARE(iolb_board_getcurframeno(3, nullptr), 0);
    QCOMPARE(iolb_write_outbit(3, 2, 1), 0);
    QVERIFY(board->output(2));
    QCOMPARE(iolb_write_outbit(3, 2, 0), 0);
    QCOMPARE(iolb_board_close(3), 0);
    QVERIFY(!QSerialPortInfo(name).isBusy());
}

void TestKeldaSerial::secondOpenOfTheSamePort()
{
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 1), 2);
    // Its own number again: still open, the port still held once.
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    QCOMPARE(iolb_board_close(1), 4);
    QCOMPARE(iolb_write_outbit(0, 3, 1), 0);
    QCOMPARE(iolb_write_outbit(0, 3, 0), 0);
}

void TestKeldaSerial::portHeldByAnotherProcess()
{
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted(5000));
    const QString lockFile = qtLockFile(line);
    {
        QFile f(lockFile);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(holder.processId()) + "\nsleep\n" + QHostInfo::localHostName().toLatin1() + "\n");
    }
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 2);
    QVERIFY(QFile::exists(lockFile)); // not ours to remove
    QCOMPARE(firstLine(lockFile), QString::number(holder.processId()));

    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    // Its process is gone: the lock is stale and the port free.
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    QCOMPARE(firstLine(lockFile), QString::number(QCoreApplication::applicationPid()));
    QCOMPARE(iolb_board_close(0), 0);
    QVERIFY(!QFile::exists(lockFile));
}

void TestKeldaSerial::openFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("no such device") << QStringLiteral("missing");
    QTest::newRow("no such port name") << QStringLiteral("ttyKELDAnone");
    QTest::newRow("not a terminal, no card") << QStringLiteral("/dev/null");
}

void TestKeldaSerial::openFailures()
{
    QFETCH(QString, address);
    if (address == QLatin1String("missing"))
        address = dir.filePath(QStringLiteral("ttyMissing"));
    QCOMPARE(iolb_board_open(address.toUtf8().constData(), 0), 2);
    QCOMPARE(iolb_board_close(0), 4);
    if (!address.isEmpty()) {
        QString portName = address;
        if (portName.startsWith(QLatin1String("/dev/")))
            portName.remove(0, 5);
        QVERIFY(!QFile::exists(qtLockFile(portName)));
    }
}

// The panel lists ports by QSerialPortInfo::portName: a terminal under
// /dev/pts is "pts/N", which names /dev/pts/N as Qt reads it.
void TestKeldaSerial::openByListedPortName()
{
    const QString device = QFileInfo(line).symLinkTarget();
    QVERIFY2(device.startsWith(QStringLiteral("/dev/")), qPrintable(device));
    const QString name = QSerialPort(device).portName();
    QVERIFY(name.startsWith(QStringLiteral("pts/")));
    QCOMPARE(iolb_board_open(name.toUtf8().constData(), 0), 0);
    QVERIFY(iolb_board_isconnected(0) != 0);
    QCOMPARE(iolb_board_close(0), 0);
}

void TestKeldaSerial::reconnectWhenTheLineReturns()
{
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(0, &CallbackRecorder::callback, &rec), 0);

    stopLine();
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(0), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_getcurframeno(0, nullptr), 21, 10000);
    QCOMPARE(iolb_write_outbit(0, 4, 1), 21);
    // The port stays ours while the line is away.
    QVERIFY(QFile::exists(qtLockFile(line)));

    const int before = rec.count();
    QVERIFY(startLine());
    QTRY_VERIFY_WITH_TIMEOUT(iolb_board_isconnected(0) != 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(rec.count() > before, 5000);
    QCOMPARE(iolb_write_outbit(0, 4, 1), 0);
    QVERIFY(board->output(4));
    QCOMPARE(iolb_write_outbit(0, 4, 0), 0);
    QCOMPARE(iolb_board_setcallback(0, nullptr, nullptr), 0);
}

void TestKeldaSerial::quietCardCountsAsAway()
{
    // The line stays, the card behind it stops answering (no heartbeat).
    QCOMPARE(iolb_board_open(line.toUtf8().constData(), 0), 0);
    board->stopEngine();
    const auto restart = qScopeGuard([this] { board->startEngine(); });
    QTRY_COMPARE_WITH_TIMEOUT(iolb_board_isconnected(0), 0, 10000);
    // The line is still open, but a probe must not take the card for one
    // that answers.
    QCOMPARE(iolb_board_getcurframeno(0, nullptr), 21);
    board->startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(iolb_board_getcurframeno(0, nullptr) == 0 && iolb_board_isconnected(0), 15000);
    QCOMPARE(iolb_write_outbit(0, 6, 1), 0);
    QVERIFY(board->output(6));
    QCOMPARE(iolb_write_outbit(0, 6, 0), 0);
}

void TestKeldaSerial::openAgain_data()
{
    // "link" is the terminal's link in the test folder, "device" its path
    // under /dev, "name" its port name as Qt lists it (pts/N).
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("again");
    QTest::addColumn<int>("expected");
    QTest::newRow("same path") << QStringLiteral("link") << QStringLiteral("link") << 0;
    QTest::newRow("port name of the open device") << QStringLiteral("device") << QStringLiteral("name") << 0;
    QTest::newRow("device of the open port name") << QStringLiteral("name") << QStringLiteral("device") << 0;
    // Links are not followed: only the name the card was opened by counts.
    QTest::newRow("link to the open device") << QStringLiteral("device") << QStringLiteral("link") << 6;
    QTest::newRow("another port") << QStringLiteral("link") << QStringLiteral("other") << 6;
    QTest::newRow("empty") << QStringLiteral("link") << QString() << 6;
}

// Opening a number that is open leaves its card as it is: the same link and
// lock, the same callback; at the same port it counts as opened.
void TestKeldaSerial::openAgain()
{
    QFETCH(QString, opened);
    QFETCH(QString, again);
    QFETCH(int, expected);
    const QString device = QFileInfo(line).symLinkTarget();
    QVERIFY2(device.startsWith(QStringLiteral("/dev/pts/")), qPrintable(device));
    const auto address = [&](const QString &which) {
        if (which == QLatin1String("link"))
            return line;
        if (which == QLatin1String("device"))
            return device;
        if (which == QLatin1String("name"))
            return QSerialPort(device).portName();
        if (which == QLatin1String("other"))
            return dir.filePath(QStringLiteral("ttyOther"));
        return which;
    };
    QCOMPARE(iolb_board_open(address(opened).toUtf8().constData(), 0), 0);
    CallbackRecorder rec;
    const auto closeCards = closeCardsAtExit();
    QCOMPARE(iolb_board_setcallback(0, &CallbackRecorder::callback, &rec), 0);
    QCOMPARE(iolb_write_outbit(0, 7, 1), 0);
    QString portName = address(opened);
    if (portName.startsWith(QLatin1String("/dev/")))
        portName.remove(0, 5);
    const QString lockFile = qtLockFile(portName);
    QVERIFY(QFile::exists(lockFile));

    QCOMPARE(iolb_board_open(address(again).toUtf8().constData(), 0), expected);

    QVERIFY(iolb_board_isconnected(0) != 0);
    QCOMPARE(firstLine(lockFile), QString::number(QCoreApplication::applicationPid()));
    QCOMPARE(iolb_read_outbit(0, 7), 1);
    const std::size_t before = rec.snapshot().size();
    QCOMPARE(iolb_write_outbit(0, 7, 0), 0);
    QVERIFY(!board->output(7));
    // The callback registered before is still the card's.
    QTRY_VERIFY_WITH_TIMEOUT(rec.find([](const auto &c) { return !(c.output & (1u << 7)); }, before), 10000);
    QCOMPARE(iolb_board_setcallback(0, nullptr, nullptr), 0);
    QCOMPARE(iolb_board_close(0), 0);
    QVERIFY(!QFile::exists(lockFile));
}

int main(int argc, char **argv)
{
    privateMounts = makePrivateMounts();
    int status;
    {
        QCoreApplication app(argc, argv);
        TestKeldaSerial test;
        status = QTest::qExec(&test, argc, argv);
    }
    if (privateMounts) {
        ::umount2("/run/lock", MNT_DETACH);
        QDir(QString::fromLatin1(privateLockDir)).removeRecursively();
    }
    return status;
}

#include "tst_keldaserial.moc"
