/*
 * Serves the gateway over HTTP: the static page, a JSON API to read cards and switch outputs, a
 * server-sent event stream of live updates, and Prometheus metrics. The constructor loads the page
 * resources and registers every route on the httplib server. start() then sets up the thread pool,
 * socket options and time-outs, binds, and runs the listener on its own thread. stop() ends the
 * live feed before stopping the server. A write goes to the card hub with a callback that fulfils
 * a promise, and the route's thread waits on that promise for at most writeWaitMs. Errors go out
 * as JSON, translated into each request's language.
 */
#include "gateway/http/httpfront.h"

#include "gateway/hub/linename.h"
#include "platform/core/boardstatus.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <chrono>
#include <cstring>
#include <future>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// The library's server with its listening socket in reach: the backlog it
// listens with (5) drops the connections of a burst of clients.
class HttpServer : public httplib::Server
{
public:
    // svr_sock_ is the library server's protected listening socket; exposing it lets start() call
    // listen() again after binding, with a larger backlog.
    int listeningSocket() const { return svr_sock_; }
};

namespace {

using Language = PageTexts::Language;

// Messages of the API; the page shows them as they come.
const char *const NotFound = QT_TRANSLATE_NOOP("StatusPage", "Nothing here: %1");
// Each message is a translation key; texts.tr picks the request's language, and each call site
// fills the %n placeholders with arg().
const char *const TooLarge = QT_TRANSLATE_NOOP("StatusPage", "The request is too large (at most %1 bytes of body).");
const char *const BadRequest = QT_TRANSLATE_NOOP("StatusPage", "The request cannot be read.");
const char *const NoCard = QT_TRANSLATE_NOOP("StatusPage", "There is no card %1.");
// The placeholders are the card's name, the line as the client wrote it, and the last valid index
// (lines - 1).
const char *const NoLine = QT_TRANSLATE_NOOP("StatusPage", "Card %1 has no output %2 (outputs 0 to %3).");
const char *const BadBody = QT_TRANSLATE_NOOP("StatusPage", "The body must be on or off, not \"%1\".");
const char *const ReadOnly = QT_TRANSLATE_NOOP("StatusPage", "The gateway is read-only: outputs cannot be switched.");
const char *const TokenNeeded = QT_TRANSLATE_NOOP("StatusPage", "Switching outputs needs the gateway's token.");
const char *const TokenWrong = QT_TRANSLATE_NOOP("StatusPage", "The token is not the gateway's.");
const char *const TooManyClients = QT_TRANSLATE_NOOP("StatusPage", "Too many live-update clients (at most %1). Try again later.");
const char *const NoAnswer = QT_TRANSLATE_NOOP("StatusPage", "Card %1 did not answer in time.");
const char *const Failed = QT_TRANSLATE_NOOP("StatusPage", "The request failed inside the gateway.");
const char *const WrongMethod = QT_TRANSLATE_NOOP("StatusPage", "%1 is not served here; use %2.");

QString text(const std::string &s)
{
    // The length is passed explicitly, so zero bytes inside the std::string are kept rather than
    // ending the text.
    return QString::fromUtf8(s.data(), int(s.size()));
}

std::string bytes(const QByteArray &b)
{
    // The explicit length keeps zero bytes, which a C-string conversion would cut at.
    return std::string(b.constData(), std::size_t(b.size()));
}

QString peerOf(const httplib::Request &req)
{
    // This "address:port" text names the client in log events and in the origin of a write
    // command.
    return QStringLiteral("%1:%2").arg(text(req.remote_addr)).arg(req.remote_port);
}

void sendJson(httplib::Response &res, int status, const QJsonObject &body)
{
    res.status = status;
    // no-store keeps browsers and proxies from reusing an API answer; card states change between
    // requests.
    res.set_header("Cache-Control", "no-store");
    res.set_content(bytes(QJsonDocument(body).toJson(QJsonDocument::Compact)), "application/json; charset=utf-8");
}

void sendError(httplib::Response &res, int status, const QString &message)
{
    sendJson(res, status, QJsonObject{{QStringLiteral("error"), message}});
}

// "on", "OFF", "1", "false", with blanks and a line end around: the level.
bool parseLevel(const std::string &body, bool &on)
{
    // trimmed() drops blanks and a "\r\n", and toLower() makes "OFF" match; " On\r\n" becomes "on"
    // and sets on = true. Any other word, such as "2", returns false and leaves on untouched.
    const QString word = text(body).trimmed().toLower();
    if (word == QLatin1String("on") || word == QLatin1String("1") || word == QLatin1String("true")) {
        on = true;
        return true;
    }
    if (word == QLatin1String("off") || word == QLatin1String("0") || word == QLatin1String("false")) {
        on = false;
        return true;
    }
    return false;
}

// Compares without telling, by its time, how much of the token matched.
bool sameToken(const QByteArray &given, const QByteArray &token)
{
    // diff starts at 1 when the lengths differ, so a prefix of the token never matches. The loop
    // always runs token.size() times and reads 0 past the end of given. With token "abc" and given
    // "ab", diff is already 1 and the result is false.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (int i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ token[i]);
    return diff == 0;
}

int httpStatusOf(int status)
{
    // Maps a card status to the HTTP code of the write's answer; every status not listed becomes
    // 502.
    switch (status) {
    case StatusOk: return 200;
    case StatusNotSupported: return 403;
    case StatusBadBitno: return 404;
    case StatusLinkDown: return 503;
    default: return 502; // the card refused or did not confirm
    }
}

QByteArray resource(const QString &path)
{
    QFile file(path);
    // A resource that cannot be opened gives an empty body, not an error, so its route then serves
    // an empty document.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

HttpFront::HttpFront(CardHub &hub, Options options, LogSink sink)
    : hub(hub)
    , options(options)
    , logSink(std::move(sink))
    , feed(hub, options.live)
    , server(std::make_unique<HttpServer>())
{
    // The resources are registered by texts (a member before these).
    indexHtml = resource(QStringLiteral(":/keldagw/page/index.html"));
    pageJs = resource(QStringLiteral(":/keldagw/page/page.js"));
    pageCss = resource(QStringLiteral(":/keldagw/page/page.css"));
    // routes() copies indexHtml, pageJs and pageCss into the handlers by value, so they must be
    // loaded before it runs.
    routes();
}

HttpFront::~HttpFront()
{
    // The listener thread is joined here, before the server and the feed it uses are destroyed.
    stop();
}

void HttpFront::addMetrics(MetricsSource source)
{
    sources.push_back(std::move(source));
}

void HttpFront::addPublishLatency(const QString &front, std::function<LatencyHistogram()> histogram)
{
    latencies.emplace_back(front, std::move(histogram));
}

void HttpFront::log(const LogEvent &event) const
{
    // logSink may be empty, and then events are dropped.
    if (logSink)
        logSink(event);
}

bool HttpFront::readToken(const QString &path, QByteArray &token, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the token file %1: %2").arg(path, file.errorString());
        return false;
    }
    // A token, not a document: a few hundred bytes at most.
    token = file.read(4096).split('\n').value(0).trimmed();
    // Only the first line counts, trimmed of surrounding blanks and a trailing "\r"; a file that
    // begins with an empty line is refused here.
    if (token.isEmpty()) {
        error = QStringLiteral("the token file %1 holds no token on its first line").arg(path);
        return false;
    }
    for (const char c : token) {
        // The range 0x21 to 0x7e excludes space and control bytes. Bytes above 0x7e fail one test
        // or the other, whether char is signed or not.
        if (c < 0x21 || c > 0x7e) {
            error = QStringLiteral("the token in %1 must be printable ASCII without blanks").arg(path);
            return false;
        }
    }
    return true;
}

bool HttpFront::start(QString &error)
{
    const int live = options.live.maxClients;
    // Each live client holds a pool thread for as long as its stream lasts, so the pool has one
    // per allowed client plus at least two spare for the other requests; with maxClients 8 and
    // spareThreads 0 that is 10 threads.
    const int threads = live + std::max(options.spareThreads, 2);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(std::size_t(threads)); };
    // Milliseconds split into seconds and microseconds: 2500 ms becomes {2, 500000}.
    const timeval sendTimeout{options.sendTimeoutMs / 1000, (options.sendTimeoutMs % 1000) * 1000};
    // Not the library's default, which also sets SO_REUSEPORT: a second
    // gateway on the same port must fail, not share it. Accepted sockets
    // inherit the send time-out, so a write to a peer that stopped reading
    // gives up.
    server->set_socket_options([sendTimeout](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    });
    server->set_tcp_nodelay(true);
    // One request per connection: a connection holds a thread of the pool
    // while it lasts, and an idle kept-alive one would hold it for nothing
    // (200 refused live clients would queue behind each other's idling).
    // A client that connects and sends nothing is let go soon.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(3);
    // The library refuses a larger body with 413, which the error handler below answers with
    // TooLarge.
    server->set_payload_max_length(options.maxBodyBytes);
    server->set_write_timeout(options.sendTimeoutMs / 1000, (options.sendTimeoutMs % 1000) * 1000);

    const std::string host = options.host.toStdString();
    // errno is cleared so that a failed bind reports its own reason; if errno stays 0, the message
    // carries no reason.
    errno = 0;
    // Port 0 asks for any free port; boundPort then holds the one actually bound, which is what
    // gets logged.
    if (options.port == 0)
        boundPort = server->bind_to_any_port(host);
    else
        boundPort = server->bind_to_port(host, options.port) ? options.port : -1;
    if (boundPort <= 0) {
        const int reason = errno;
        error = QStringLiteral("cannot serve HTTP on %1:%2%3")
                    .arg(options.host)
                    .arg(options.port)
                    .arg(reason ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(reason)) : QString());
        // A failed start leaves boundPort at 0 rather than -1.
        boundPort = 0;
        return false;
    }
    ::listen(server->listeningSocket(), SOMAXCONN);
    // The feed runs before the listener starts, so the first /api/events request finds it started.
    feed.start();
    // listen_after_bind blocks until server->stop(), so it runs on its own thread and start()
    // returns at once.
    listener = std::thread([this] { server->listen_after_bind(); });
    log(LogEvent("listen").add("front", QStringLiteral("http")).add("address", options.host).add("port", boundPort));
    return true;
}

void HttpFront::stop()
{
    // The event streams end first, so the pool's threads come back.
    feed.stop();
    // listener is joinable only after a successful start(), so calling stop() without a start, or
    // a second time, leaves the server alone.
    if (listener.joinable()) {
        server->stop();
        listener.join();
    }
}

QByteArray HttpFront::metrics() const
{
    using Type = PrometheusText::Type;
    // One snapshot and one clock reading serve every family, so all samples describe the same
    // moment.
    const QVector<CardSnapshot> cards = hub.snapshot();
    const std::int64_t nowUs = hostMonotonicUs();
    PrometheusText m;
    // Writes a family header, then one sample per card labelled with its name; value is a generic
    // lambda and may return an integer or a double.
    const auto perCard = [&](const char *name, Type type, const char *help, auto value) {
        m.family(name, type, help);
        for (const CardSnapshot &c : cards)
            m.sample({{"card", c.info.name}}, value(c.state));
    };
    m.family("keldagw_card_info", Type::Gauge, "The cards the gateway serves: name, unit ID and address.");
    for (const CardSnapshot &c : cards)
        m.sample({{"card", c.info.name}, {"unit", QString::number(c.info.unit)}, {"address", c.info.location.text()}},
                 std::uint64_t(1));
    perCard("keldagw_card_link_up", Type::Gauge, "1 while the card's link is up.",
            [](const CardState &s) { return std::uint64_t(s.linkUp ? 1 : 0); });
    perCard("keldagw_card_reports_total", Type::Counter, "State reports received from the card.",
            [](const CardState &s) { return std::uint64_t(s.counters.reports); });
    perCard("keldagw_card_reports_lost_total", Type::Counter,
            "Reports the card counted but the gateway never received (frame number gaps).",
            [](const CardState &s) { return std::uint64_t(s.counters.reportsLost); });
    perCard("keldagw_card_writes_total", Type::Counter, "Commands carried out on the card.",
            [](const CardState &s) { return std::uint64_t(s.counters.writes); });
    perCard("keldagw_card_writes_failed_total", Type::Counter, "Commands the card refused or did not confirm.",
            [](const CardState &s) { return std::uint64_t(s.counters.failedWrites); });
    perCard("keldagw_card_link_drops_total", Type::Counter, "Times the card's link went down after being up.",
            [](const CardState &s) { return std::uint64_t(s.counters.linkDrops); });
    perCard("keldagw_card_last_report_age_seconds", Type::Gauge,
            "Seconds since the card's last report; +Inf before the first.", [nowUs](const CardState &s) {
                // lastReportUs of 0 means no report yet, which gives +Inf. With nowUs 5,000,000
                // and lastReportUs 3,500,000, the age is 1.5 s.
                return s.counters.lastReportUs > 0 ? double(nowUs - s.counters.lastReportUs) / 1e6
                                                   : std::numeric_limits<double>::infinity();
            });
    perCard("keldagw_card_reports_per_second", Type::Gauge, "Reports over the last whole second.",
            [](const CardState &s) { return s.reportsPerSecond; });
    m.family("keldagw_hub_reports_dropped_total", Type::Counter,
             "Reports lost inside the gateway because its queue was full.")
        .sample(std::uint64_t(hub.reportsDropped()));
    m.family("keldagw_http_live_clients", Type::Gauge, "Clients of the live-update stream.")
        .sample(std::uint64_t(feed.clientCount()));
    m.family("keldagw_http_live_clients_refused_total", Type::Counter,
             "Live-update clients refused because the most were connected.")
        .sample(std::uint64_t(feed.refusedCount()));
    m.family("keldagw_http_live_clients_dropped_total", Type::Counter,
             "Live-update clients dropped because they stopped reading.")
        .sample(std::uint64_t(feed.droppedCount()));
    // Other fronts add their own families here, after the built-in ones.
    for (const MetricsSource &source : sources)
        source(m);
    m.family("keldagw_report_publish_seconds", Type::Histogram,
             "Time from a card's report reaching the gateway to a front handing it on.");
    // The http front's histogram comes first, then one per registered front, each labelled with
    // its front's name.
    m.histogram({{"front", QStringLiteral("http")}}, feed.latency());
    for (const auto &[front, histogram] : latencies)
        m.histogram({{"front", front}}, histogram());
    return m.text();
}

void HttpFront::routes()
{
    httplib::Server &s = *server;
    // A "lang" query parameter overrides the browser's Accept-Language header.
    const auto languageOf = [](const httplib::Request &req) {
        return PageTexts::pick(req.has_param("lang") ? text(req.get_param_value("lang"))
                                                     : text(req.get_header_value("Accept-Language")));
    };
    // Each handler keeps its own copy of the body; no-cache lets the browser keep the file but
    // revalidate it.
    const auto serve = [](const QByteArray &body, const char *type) {
        return [body, type](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(body.constData(), std::size_t(body.size()), type);
        };
    };
    httplib::Headers headers{
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        // Nothing from elsewhere, nothing inline.
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    };
    // These headers go out on every response, API and page alike.
    s.set_default_headers(headers);

    s.Get("/", serve(indexHtml, "text/html; charset=utf-8"));
    s.Get("/page.js", serve(pageJs, "text/javascript; charset=utf-8"));
    s.Get("/page.css", serve(pageCss, "text/css; charset=utf-8"));

    s.Get("/api/texts", [this, languageOf](const httplib::Request &req, httplib::Response &res) {
        const Language language = languageOf(req);
        sendJson(res, 200,
                 {{QStringLiteral("lang"), PageTexts::code(language)}, {QStringLiteral("texts"), texts.page(language)}});
    });

    s.Get("/api/cards", [this](const httplib::Request &, httplib::Response &res) {
        QJsonObject gateway{{QStringLiteral("readOnly"), hub.readOnly()},
                            {QStringLiteral("tokenRequired"), !options.token.isEmpty()},
                            {QStringLiteral("version"), QCoreApplication::applicationVersion()},
                            {QStringLiteral("maxLiveClients"), options.live.maxClients}};
        sendJson(res, 200, {{QStringLiteral("gateway"), gateway}, {QStringLiteral("cards"), feed.cards()}});
    });

    // A card by name, or by its index when no card has that name.
    const auto cardOf = [this](const std::string &key) {
        const QString name = text(key);
        int card = hub.findCard(name);
        bool number = false;
        const int index = name.toInt(&number);
        // Only the plain decimal form counts as an index: "01" or "+1" is refused, because
        // QString::number gives "1". A card actually named "2" wins over index 2.
        if (card < 0 && number && index >= 0 && index < hub.cardCount() && name == QString::number(index))
            card = index;
        return card;
    };

    s.Get(R"(/api/cards/([^/]+))", [this, cardOf, languageOf](const httplib::Request &req, httplib::Response &res) {
        const int card = cardOf(req.matches[1]);
        if (card < 0)
            return sendError(res, 404, texts.tr(languageOf(req), NoCard).arg(text(req.matches[1])));
        // feed.cards() is indexed by the hub's card index.
        sendJson(res, 200, feed.cards().at(card).toObject());
    });

    s.Get("/api/events", [this, languageOf](const httplib::Request &req, httplib::Response &res) {
        const QString peer = peerOf(req);
        // attach() returns null once the most clients allowed are connected; the answer is then
        // 503 with a Retry-After of 10 s.
        std::shared_ptr<LiveFeed::Client> client = feed.attach();
        if (!client) {
            log(LogEvent("refuse")
                    .add("front", QStringLiteral("http"))
                    .add("client", peer)
                    .add("reason", QStringLiteral("%1 live-update clients already").arg(options.live.maxClients)));
            res.set_header("Retry-After", "10");
            return sendError(res, 503, texts.tr(languageOf(req), TooManyClients).arg(options.live.maxClients));
        }
        log(LogEvent("connect")
                .add("front", QStringLiteral("http"))
                .add("client", peer)
                .add("clients", feed.clientCount()));
        res.set_header("Cache-Control", "no-store");
        // Asks a reverse proxy in front not to buffer the event stream, so that updates arrive as
        // they are written.
        res.set_header("X-Accel-Buffering", "no");
        const int keepAliveMs = options.keepAliveMs;
        res.set_chunked_content_provider(
            "text/event-stream",
            [client, keepAliveMs](std::size_t, httplib::DataSink &sink) {
                std::string out;
                // next() waits up to keepAliveMs. False ends the stream; an empty result means the
                // wait ran out, and an SSE comment line is sent so that a dead peer shows up as a
                // failed write.
                if (!client->next(out, keepAliveMs))
                    return false;
                if (out.empty())
                    out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, client, peer](bool) {
                // This callback runs however the stream ends. It frees the client's slot, and
                // dropped() tells whether the feed cut the client off for not reading.
                feed.detach(client);
                log(LogEvent("disconnect")
                        .add("front", QStringLiteral("http"))
                        .add("client", peer)
                        .add("reason", client->dropped() ? QStringLiteral("dropped: stopped reading")
                                                         : QStringLiteral("closed")));
            });
    });

    s.Post(R"(/api/cards/([^/]+)/out/(\d+))", [this, cardOf, languageOf](const httplib::Request &req,
                                                                         httplib::Response &res) {
        const Language language = languageOf(req);
        const QString peer = peerOf(req);
        // The token is checked before the read-only flag and the card lookup, so a client without
        // the token learns nothing about the cards from its errors.
        if (!options.token.isEmpty()) {
            const QByteArray given = QByteArray::fromStdString(req.get_header_value("Authorization"));
            const QByteArray prefix = QByteArrayLiteral("Bearer ");
            const bool bearer = given.startsWith(prefix);
            // Whatever follows "Bearer " is trimmed, then compared in constant time against the
            // configured token.
            if (!bearer || !sameToken(given.mid(prefix.size()).trimmed(), options.token)) {
                log(LogEvent("refuse")
                        .add("front", QStringLiteral("http"))
                        .add("client", peer)
                        .add("reason", bearer ? QStringLiteral("write with a wrong token")
                                              : QStringLiteral("write without the token")));
                // A 401 answer names the Bearer scheme the client must use.
                res.set_header("WWW-Authenticate", "Bearer realm=\"keldagw\"");
                return sendError(res, 401, texts.tr(language, bearer ? TokenWrong : TokenNeeded));
            }
        }
        if (hub.readOnly())
            return sendError(res, 403, texts.tr(language, ReadOnly));
        const int card = cardOf(req.matches[1]);
        if (card < 0)
            return sendError(res, 404, texts.tr(language, NoCard).arg(text(req.matches[1])));
        const QString name = hub.info(card).name;
        const int lines = hub.state(card).lines();
        bool number = false;
        const int line = text(req.matches[2]).toInt(&number);
        // The route's \d+ admits only digits, so a line cannot be negative; a number too large for
        // int fails toInt and is answered like a missing line.
        if (!number || line >= lines)
            return sendError(res, 404, texts.tr(language, NoLine).arg(name, text(req.matches[2])).arg(lines - 1));
        bool on = false;
        if (!parseLevel(req.body, on))
            return sendError(res, 400, texts.tr(language, BadBody).arg(text(req.body.substr(0, 64))));

        HubCommand command = HubCommand::write(line, on);
        command.origin = QStringLiteral("http ") + peer;
        // The promise is shared with the callback, so the callback can still set a value after
        // this handler has timed out and returned.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        std::future<CommandResult> answer = promise->get_future();
        hub.submit(card, std::move(command), [promise](const CommandResult &r) { promise->set_value(r); });
        QJsonObject body{{QStringLiteral("card"), name},
                         {QStringLiteral("line"), LineName::output(line)},
                         {QStringLiteral("on"), on}};
        // 504 means the hub gave no result within writeWaitMs; the command stays submitted and may
        // still be carried out later.
        if (answer.wait_for(std::chrono::milliseconds(options.writeWaitMs)) != std::future_status::ready) {
            body.insert(QStringLiteral("error"), texts.tr(language, NoAnswer).arg(name));
            return sendJson(res, 504, body);
        }
        const CommandResult result = answer.get();
        body.insert(QStringLiteral("status"), result.status);
        body.insert(QStringLiteral("text"), texts.errorText(language, result.status));
        // The card's status code and its translated text travel in the body as well as in the HTTP
        // status.
        sendJson(res, httpStatusOf(result.status), body);
    });

    // Registered for a known path used with the wrong method: 405, with Allow naming the method
    // that works.
    const auto wrongMethod = [languageOf, this](const char *allowed) {
        return [languageOf, this, allowed](const httplib::Request &req, httplib::Response &res) {
            res.set_header("Allow", allowed);
            sendError(res, 405, texts.tr(languageOf(req), WrongMethod).arg(text(req.method), QLatin1String(allowed)));
        };
    };
    s.Get(R"(/api/cards/([^/]+)/out/(\d+))", wrongMethod("POST"));
    s.Post("/api/cards", wrongMethod("GET"));

    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        const QByteArray text = metrics();
        res.set_header("Cache-Control", "no-store");
        res.set_content(text.constData(), std::size_t(text.size()), "text/plain; version=0.0.4; charset=utf-8");
    });

    // A handler that already set a body, as sendError does, is left as it is. Otherwise the
    // library's bare status (404 for an unknown path, 413 for too large a body, others) gets a
    // JSON error in the request's language.
    s.set_error_handler(httplib::Server::HandlerWithResponse([this, languageOf](const httplib::Request &req,
                                                                                httplib::Response &res) {
        if (!res.body.empty() || res.content_length_ > 0)
            return httplib::Server::HandlerResponse::Unhandled;
        const Language language = languageOf(req);
        switch (res.status) {
        case 404: sendError(res, 404, texts.tr(language, NotFound).arg(text(req.path))); break;
        case 413: sendError(res, 413, texts.tr(language, TooLarge).arg(options.maxBodyBytes)); break;
        default: sendError(res, res.status, texts.tr(language, BadRequest)); break;
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // An exception from any handler becomes a 500 JSON error; here the language comes only from
    // Accept-Language, not from the "lang" parameter.
    s.set_exception_handler([this](const httplib::Request &req, httplib::Response &res, std::exception_ptr) {
        sendError(res, 500, texts.tr(PageTexts::pick(text(req.get_header_value("Accept-Language"))), Failed));
    });
}
