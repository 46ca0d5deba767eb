#pragma once

#include "gateway/http/livefeed.h"
#include "gateway/http/pagetexts.h"
#include "gateway/http/prometheustext.h"
#include "gateway/hub/cardhub.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

class HttpServer;

// The gateway's web front: the status page, its JSON and live events,
// confirmed writes, and the metrics for Prometheus.
//
//   GET  /                        the status page (from the binary's resources)
//   GET  /api/cards               every card, as the page starts from
//   GET  /api/cards/N             one card, by name or index
//   GET  /api/events              live updates (Server-Sent Events)
//   GET  /api/texts               the page's words in the client's language
//   POST /api/cards/N/out/L       body "on" or "off": switch output L, answered once the card confirmed
//   GET  /metrics                 Prometheus text format
//
// cpp-httplib does the HTTP; each connection has a thread of its pool while
// it lasts, so the pool holds a thread for every live-update client and some
// to spare for everything else.
class HttpFront
{
public:
    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        int port = 0;     // 0: any free port (see port())
        QByteArray token; // when set, writes need "Authorization: Bearer <token>"
        std::size_t maxBodyBytes = 4096;
        int spareThreads = 16;
        int writeWaitMs = 30000;  // longest wait for a card's answer before 504
        int keepAliveMs = 15000;  // a comment on an idle event stream, so dead peers are found
        int sendTimeoutMs = 5000; // a peer that takes nothing for this long is closed
        LiveFeed::Options live;
    };
    using LogSink = CardHub::LogSink;
    // Writes more families into /metrics; runs on a connection's thread.
    using MetricsSource = std::function<void(PrometheusText &)>;

    HttpFront(CardHub &hub, Options options, LogSink sink = {});
    ~HttpFront(); // stop()
    HttpFront(const HttpFront &) = delete;
    HttpFront &operator=(const HttpFront &) = delete;

    // Before start(): more families for /metrics, and the report-to-
    // publication times of another front (front="mqtt"), read at each scrape.
    void addMetrics(MetricsSource source);
    void addPublishLatency(const QString &front, std::function<LatencyHistogram()> histogram);

    // Binds and serves; false, with error set, if the address cannot be bound.
    bool start(QString &error);
    void stop();
    int port() const { return boundPort; }

    QByteArray metrics() const;

    // The token from a file: its first line without surrounding blanks;
    // false, with error set, for a file that cannot be read or holds none.
    static bool readToken(const QString &path, QByteArray &token, QString &error);

private:
    void routes();
    void log(const LogEvent &event) const;

    CardHub &hub;
    const Options options;
    const LogSink logSink;
    PageTexts texts;
    LiveFeed feed;
    std::unique_ptr<HttpServer> server;
    std::vector<MetricsSource> sources;
    std::vector<std::pair<QString, std::function<LatencyHistogram()>>> latencies;
    QByteArray indexHtml, pageJs, pageCss;
    std::thread listener;
    int boundPort = 0;
};
