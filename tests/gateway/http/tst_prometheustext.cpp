/*
 * Tests the Prometheus text writer: escaping of label values, formatting of numbers including
 * infinities and NaN, and the exact text produced by chained family and sample calls. It also
 * checks how a latency histogram places microsecond values into cumulative buckets. Each family
 * call is followed by its samples, and text() returns all families in the order they were added.
 */
#include "gateway/http/prometheustext.h"

#include <QTest>

#include <cmath>
#include <limits>

class TestPrometheusText : public QObject
{
    Q_OBJECT

private slots:
    void labelValues_data();
    void labelValues();
    void numbers_data();
    void numbers();
    void familiesAndSamples();
    void histogramBuckets();
};

void TestPrometheusText::labelValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("escaped");
    // A value with nothing to escape comes back byte for byte, and non-ASCII text is only UTF-8
    // encoded, never escaped.
    QTest::newRow("plain") << "card0" << QByteArray("card0");
    QTest::newRow("quote") << "a\"b" << QByteArray("a\\\"b");
    QTest::newRow("backslash") << "a\\b" << QByteArray("a\\\\b");
    QTest::newRow("line end") << "a\nb" << QByteArray("a\\nb");
    QTest::newRow("UTF-8") << QStringLiteral("卡一") << QStringLiteral("卡一").toUtf8();
}

void TestPrometheusText::labelValues()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, escaped);
    QCOMPARE(PrometheusText::escapeLabel(value), escaped);
}

void TestPrometheusText::numbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("integer") << 42.0 << QByteArray("42");
    QTest::newRow("fraction") << 0.0025 << QByteArray("0.0025");
    // Values this large are expected in exponent form rather than as a long run of digits.
    QTest::newRow("large") << 1e21 << QByteArray("1e+21");
    QTest::newRow("+Inf") << std::numeric_limits<double>::infinity() << QByteArray("+Inf");
    QTest::newRow("-Inf") << -std::numeric_limits<double>::infinity() << QByteArray("-Inf");
    QTest::newRow("NaN") << std::nan("") << QByteArray("NaN");
}

void TestPrometheusText::numbers()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    QCOMPARE(PrometheusText::number(value), text);
}

void TestPrometheusText::familiesAndSamples()
{
    PrometheusText m;
    // family() returns the writer, so each sample attaches to the family named just before it. The
    // counter value is the largest std::uint64_t and must print exactly, with no rounding through
    // double.
    m.family("a_total", PrometheusText::Type::Counter, "Things\\counted\nhere.")
        .sample({{"card", QStringLiteral("x\"y")}, {"unit", QStringLiteral("2")}}, std::uint64_t(18446744073709551615u))
        .family("b", PrometheusText::Type::Gauge, "A gauge.")
        .sample(0.5);
    // HELP text escapes backslashes and line ends but leaves quotes alone. Label values also
    // escape quotes. Labels keep the order they were given in.
    QCOMPARE(m.text(), QByteArray("# HELP a_total Things\\\\counted\\nhere.\n"
                                  "# TYPE a_total counter\n"
                                  "a_total{card=\"x\\\"y\",unit=\"2\"} 18446744073709551615\n"
                                  "# HELP b A gauge.\n"
                                  "# TYPE b gauge\n"
                                  "b 0.5\n"));
}

void TestPrometheusText::histogramBuckets()
{
    LatencyHistogram h;
    h.add(-5);      // counts as 0
    h.add(100);     // on a bound: that bucket
    h.add(101);     // the next
    h.add(6000000); // beyond the last bound
    PrometheusText m;
    m.family("t_seconds", PrometheusText::Type::Histogram, "Times.").histogram({{"front", QStringLiteral("http")}}, h);
    const QList<QByteArray> lines = m.text().split('\n');
    QCOMPARE(lines.value(2), QByteArray("t_seconds_bucket{front=\"http\",le=\"0.0001\"} 2"));
    QCOMPARE(lines.value(3), QByteArray("t_seconds_bucket{front=\"http\",le=\"0.00025\"} 3"));
    QCOMPARE(lines.value(15), QByteArray("t_seconds_bucket{front=\"http\",le=\"5\"} 3"));
    QCOMPARE(lines.value(16), QByteArray("t_seconds_bucket{front=\"http\",le=\"+Inf\"} 4"));
    QCOMPARE(lines.value(17), QByteArray("t_seconds_sum{front=\"http\"} 6.000201"));
    QCOMPARE(lines.value(18), QByteArray("t_seconds_count{front=\"http\"} 4"));
}

QTEST_GUILESS_MAIN(TestPrometheusText)
#include "tst_prometheustext.moc"
