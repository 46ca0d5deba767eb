/*
 * Checks how a LogEvent becomes a text line and a JSONL line, and how an OutputQueue moves lines
 * into a file descriptor when the reader keeps up, lags, or never reads. The queue tests all
 * follow one order: fill() hands the queue lines until the pipe is nearly full, the test appends
 * more, starts the Pipe's reader thread, lets the queue end at the close of its scope, then stops
 * the reader and inspects lines(). The reader thread and the test share the collected bytes under
 * a mutex, and SIGPIPE is ignored so that a write into a pipe with no reader returns an error
 * instead of ending the process.
 */
#include "shared/eventlog/eventlog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

// The event log's lines as text and JSON, and the output queue against a
// pipe that the test reads, or leaves unread, when it chooses.

namespace {

// A pipe whose read end the test holds; everything read is kept.
struct Pipe
{
    // When pipe2 fails, both ends stay -1, so stopReading and the destructor skip them.
    Pipe()
    {
        int ends[2];
        // O_CLOEXEC keeps both ends out of any program started through exec.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    // The reader is stopped first: closing the write end is what lets its read() see the end of
    // the data, so a join before that could wait for ever.
    ~Pipe()
    {
        stopReading();
        for (int fd : {readEnd, writeEnd})
            if (fd >= 0)
                ::close(fd);
    }
    // Reads until the write end closes, in a thread of its own.
    void startReading()
    {
        // The thread uses this Pipe's members, so the Pipe must outlive it; the destructor's call
        // to stopReading joins it first.
        reader = std::thread([this] {
            char chunk[1 << 16];
            ssize_t n;
            // Reads in 64 KiB chunks; the loop ends when read() returns 0 once no write end is
            // open, or -1 on an error.
            while ((n = ::read(readEnd, chunk, sizeof chunk)) > 0) {
                // lines() reads got from the test's thread, so every append takes the same lock.
                std::lock_guard<std::mutex> lock(mutex);
                got.append(chunk, int(n));
            }
        });
    }
    // The write end is closed only while a reader runs, because closing it is how the reader
    // learns the data is over; with no reader it stays open for the destructor. A second call
    // finds no joinable thread and does nothing.
    void stopReading()
    {
        if (writeEnd >= 0 && reader.joinable()) {
            ::close(writeEnd);
            writeEnd = -1;
        }
        if (reader.joinable())
            reader.join();
    }
    QByteArrayList lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every line written ends in '\n', so split leaves an empty piece after the last line,
        // which removeLast drops; with nothing read, the single empty piece goes and the list is
        // empty.
        QByteArrayList list = got.split('\n');
        list.removeLast(); // after the last newline
        return list;
    }
    // FIONREAD gives the bytes written into the pipe but not yet read; if the ioctl fails, n stays
    // 0.
    int waiting() const
    {
        int n = 0;
        ::ioctl(readEnd, FIONREAD, &n);
        return n;
    }

    // -1 marks an end that is closed or was never opened.
    int readEnd = -1;
    int writeEnd = -1;
    std::thread reader;
    std::mutex mutex;
    QByteArray got;
};

// Fills the pipe until the queue's thread is stuck writing to it.
void fill(OutputQueue &queue, Pipe &pipe)
{
    // Each filler line is 100 bytes, 99 'f' plus a newline, and goes in as an answer, which the
    // queue keeps rather than drops; the tests skip lines starting with 'f'.
    const QByteArray line = QByteArray(99, 'f') + '\n';
    // F_GETPIPE_SZ gives the pipe's capacity in bytes, 65536 by default on Linux.
    const int capacity = ::fcntl(pipe.readEnd, F_GETPIPE_SZ);
    // Stops once the pipe holds more than capacity - 4096 bytes: with 65536 that is past 61440
    // bytes, about 615 lines. The 1 ms pause every 64 lines gives the queue's thread time to move
    // lines into the pipe so waiting() can see them; the 100000 bound ends the loop if the pipe
    // never fills.
    for (int i = 0; i < 100000 && pipe.waiting() < capacity - 4096; ++i) {
        queue.append(line, OutputQueue::Line::Answer);
        if (i % 64 == 0)
            ::usleep(1000);
    }
    // More than the pipe can take.
    for (int i = 0; i < 1000; ++i)
        queue.append(line, OutputQueue::Line::Answer);
}

} // namespace

// LogFormat is a test-data column type, which QFETCH needs registered.
Q_DECLARE_METATYPE(LogFormat)

class TestEventLog : public QObject
{
    Q_OBJECT

private slots:
    // endsWithNobodyReading closes the read end while the queue may still write; without this the
    // write would raise SIGPIPE and end the test run.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    // Every row uses the time 1500000 µs, which the text form prints as seconds with six decimals
    // and JSON as the whole number. Card -1 means an event without a card, and then neither form
    // shows one. The text rows expect a fraction, true and null all to print as 0, while JSON
    // keeps each as it is.
    void format_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("json");
        // 4294967295 is the largest 32-bit unsigned value held as a double; both forms must print
        // it whole, with no exponent or decimal point.
        QTest::addRow("whole number") << 3 << "word" << QJsonValue(4294967295.0)
                                      << QByteArray("1.500000 card 3 reply word=4294967295")
                                      << QByteArray("{\"t\":1500000,\"card\":3,\"event\":\"reply\",\"word\":4294967295}");
        QTest::addRow("fraction") << 0 << "ratio" << QJsonValue(0.25)
                                  << QByteArray("1.500000 card 0 reply ratio=0")
                                  << QByteArray("{\"t\":1500000,\"card\":0,\"event\":\"reply\",\"ratio\":0.25}");
        QTest::addRow("negative") << 1 << "count" << QJsonValue(-1)
                                  << QByteArray("1.500000 card 1 reply count=-1")
                                  << QByteArray("{\"t\":1500000,\"card\":1,\"event\":\"reply\",\"count\":-1}");
        QTest::addRow("no card") << -1 << "peer" << QJsonValue(QStringLiteral("127.0.0.1:9"))
                                 << QByteArray("1.500000 reply peer=127.0.0.1:9")
                                 << QByteArray("{\"t\":1500000,\"event\":\"reply\",\"peer\":\"127.0.0.1:9\"}");
        QTest::addRow("quotes and backslashes") << 2 << "value" << QJsonValue(QStringLiteral("a\"b\\c"))
                                                << QByteArray("1.500000 card 2 reply value=a\"b\\c")
                                                << QByteArray("{\"t\":1500000,\"card\":2,\"event\":\"reply\",\"value\":\"a\\\"b\\\\c\"}");
        QTest::addRow("control characters") << 2 << "value" << QJsonValue(QStringLiteral("x\ny\tz\x01"))
                                            << QByteArray("1.500000 card 2 reply value=x\ny\tz\x01")
                                            << QByteArray("{\"t\":1500000,\"card\":2,\"event\":\"reply\",\"value\":\"x\\ny\\u0009z\\u0001\"}");
        // Non-ASCII text passes through unescaped as UTF-8 bytes in both forms.
        QTest::addRow("not ASCII") << 2 << "value" << QJsonValue(QString::fromUtf8("ü€"))
                                   << QByteArray("1.500000 card 2 reply value=\xc3\xbc\xe2\x82\xac")
                                   << QByteArray("{\"t\":1500000,\"card\":2,\"event\":\"reply\",\"value\":\"\xc3\xbc\xe2\x82\xac\"}");
        QTest::addRow("true") << 2 << "on" << QJsonValue(true) << QByteArray("1.500000 card 2 reply on=0")
                              << QByteArray("{\"t\":1500000,\"card\":2,\"event\":\"reply\",\"on\":true}");
        QTest::addRow("null") << 2 << "none" << QJsonValue() << QByteArray("1.500000 card 2 reply none=0")
                              << QByteArray("{\"t\":1500000,\"card\":2,\"event\":\"reply\",\"none\":null}");
    }

    void format()
    {
        QFETCH(int, card);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        const QByteArray name = key.toLatin1();
        // A card below 0 takes the constructor without a card, and the "no card" row expects no
        // card field at all.
        LogEvent event = card >= 0 ? LogEvent(card, "reply") : LogEvent("reply");
        event.add(name.constData(), value);
        // Both forms end every line with '\n', hence the newline added to the expected bytes.
        QCOMPARE(event.format(LogFormat::Text, 1500000), text + '\n');
        const QByteArray line = event.format(LogFormat::Jsonl, 1500000);
        QCOMPARE(line, json + '\n');
        // And a JSON reader takes it as it was meant.
        QJsonParseError error;
        // Parsing the JSON line back and comparing the value shows that the escapes also read back
        // as the original value, not only that the bytes match.
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object.value(key), value);
    }

    // Events and answers come out in the order they were handed over, also
    // once the writing thread has fallen behind and the caller formats.
    void keepsTheOrder()
    {
        Pipe pipe;
        // Three times OutputQueue::Unformatted events, so far more than that bound are handed over
        // while the writer is stuck.
        constexpr int Events = 3 * int(OutputQueue::Unformatted);
        {
            // The queue lives only in this block: its end at the closing brace, after
            // startReading, must bring every held line into the pipe before stopReading closes the
            // write end.
            OutputQueue queue(pipe.writeEnd, "test", LogFormat::Jsonl);
            fill(queue, pipe);
            for (int i = 0; i < Events; ++i) {
                // The second argument becomes the JSON "t" field, as the check of t against i
                // below shows.
                queue.append(LogEvent(0, "step").add("i", i), i);
                if (i % 1000 == 0)
                    queue.append("answer " + QByteArray::number(i) + '\n', OutputQueue::Line::Answer);
            }
            pipe.startReading();
        }
        pipe.stopReading();
        int next = 0;
        int answers = 0;
        for (const QByteArray &line : pipe.lines()) {
            if (line.startsWith('f'))
                continue;
            if (line.startsWith("answer ")) {
                // next already counts the event just before, so an answer must carry next - 1; an
                // answer written out of place fails here.
                QCOMPARE(line.mid(7).toInt(), next - 1);
                ++answers;
                continue;
            }
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            QCOMPARE(event.value(QStringLiteral("i")).toInt(), next);
            QCOMPARE(event.value(QStringLiteral("t")).toInt(), next);
            ++next;
        }
        QCOMPARE(next, Events);
        // Answers go out at each multiple of 1000 below Events, which (Events + 999) / 1000
        // counts: for 3000 events, 0, 1000 and 2000 make 3.
        QCOMPARE(answers, (Events + 999) / 1000);
    }

    // With the reader far behind, log lines are dropped (answers never),
    // and the count is told in the log's own format.
    void droppedLinesAreCounted_data()
    {
        QTest::addColumn<LogFormat>("format");
        QTest::addRow("text") << LogFormat::Text;
        QTest::addRow("jsonl") << LogFormat::Jsonl;
    }

    void droppedLinesAreCounted()
    {
        QFETCH(LogFormat, format);
        // Each log line is 100 bytes, so Lines of them come to three times OutputQueue::Limit in
        // bytes.
        constexpr int Lines = 3 * int(OutputQueue::Limit / 100);
        Pipe pipe;
        {
            OutputQueue queue(pipe.writeEnd, "test", format);
            fill(queue, pipe);
            const QByteArray line = QByteArray(99, 'l') + '\n';
            for (int i = 0; i < Lines; ++i)
                queue.append(line);
            // The answer comes after all the log lines and must still arrive while many of them
            // are dropped.
            queue.append("the answer\n", OutputQueue::Line::Answer);
            pipe.startReading();
        }
        pipe.stopReading();
        int logLines = 0;
        qint64 dropped = 0;
        bool answered = false;
        // Each line must be a log line, the answer, a drop notice in the chosen format, or filler;
        // anything else fails, showing its first 100 bytes.
        for (const QByteArray &line : pipe.lines()) {
            if (line.startsWith('l')) {
                ++logLines;
            } else if (line == "the answer") {
                answered = true;
            } else if (format == LogFormat::Jsonl && line.startsWith('{')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                QCOMPARE(event.value(QStringLiteral("event")).toString(), QStringLiteral("dropped"));
                QVERIFY(event.contains(QStringLiteral("t")));
                dropped += qint64(event.value(QStringLiteral("lines")).toDouble());
            } else if (format == LogFormat::Text && line.startsWith("test: ")) {
                QVERIFY2(line.endsWith(" log lines dropped (output too slow)"), line.constData());
                // "test" is the name handed to the queue; mid(6) skips "test: " and the first word
                // is the count.
                dropped += line.mid(6).split(' ').value(0).toLongLong();
            } else {
                QVERIFY2(line.startsWith('f'), line.left(100).constData());
            }
        }
        QVERIFY(answered);
        QVERIFY(dropped > 0);
        // Every log line either arrived or is counted in a notice.
        QCOMPARE(logLines + dropped, qint64(Lines));
    }

    // Answers count as held until they are written.
    void heldAnswers()
    {
        Pipe pipe;
        OutputQueue queue(pipe.writeEnd, "test");
        fill(queue, pipe);
        // fill() handed over only answers and the writer is stuck, so some answer bytes must be
        // held.
        const std::size_t before = queue.heldAnswerBytes();
        QVERIFY(before > 0);
        queue.append(QByteArray(1000, 'a') + '\n', OutputQueue::Line::Answer);
        queue.append(QByteArray(5000, 'l') + '\n');
        // Only the answer adds to the count, 1000 bytes plus its newline; the 5001-byte log line
        // does not count.
        QCOMPARE(queue.heldAnswerBytes(), before + 1001);
        pipe.startReading();
        // Once the reader drains the pipe, the writer gets every answer out and the count falls to
        // 0; up to 30 s is allowed.
        QTRY_COMPARE_WITH_TIMEOUT(queue.heldAnswerBytes(), std::size_t(0), 30000);
    }

    // Nobody reads: the end of the queue waits a little for the reader, then
    // gives up instead of holding the program for ever.
    void endsWithNobodyReading()
    {
        Pipe pipe;
        // The queue sits on the heap so that another thread can end it while this one watches the
        // time.
        auto queue = std::make_unique<OutputQueue>(pipe.writeEnd, "test");
        fill(*queue, pipe);
        std::atomic<bool> ended{false};
        std::thread end([&] {
            // reset runs the queue's destructor, which may block on the full pipe.
            queue.reset();
            ended = true;
        });
        bool inTime = false;
        // Polls every 10 ms for up to 3000 rounds, 30 s in all; inTime takes the flag each round,
        // ending the loop as soon as the queue is gone.
        for (int i = 0; i < 3000 && !(inTime = ended); ++i)
            ::usleep(10000);
        // Unstick it either way, so that the test ends.
        ::close(pipe.readEnd);
        // -1 keeps the Pipe's destructor from closing the descriptor a second time.
        pipe.readEnd = -1;
        // The thread uses queue and ended from this stack frame, so it is joined before the check
        // can return.
        end.join();
        QVERIFY(inTime);
    }
};

// Runs the test class under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestEventLog)
#include "tst_eventlog.moc"
