/*
 * Tests the gateway's HTTP front end to end. Each test builds a Rig of scripted cards, a hub and
 * an HttpFront on loopback, drives the cards through FakeCard, and then checks the JSON API, the
 * server-sent event stream at /api/events and the /metrics page. request() sends one call through
 * QNetworkAccessManager and blocks until the reply is in. EventStream parses the event stream bit
 * by bit into (name, data) pairs. The front learns of card changes only through hub events, so
 * most checks poll with QTest::qWaitFor instead of reading once. One test plays, over a raw
 * socket, a client that never reads.
 */
#include "gateway/http/httpfront.h"
#include "gateway/hub/cardhub.h"
#include "platform/core/boardstatus.h"
#include "tests/gateway/fakehub.h"
#include "tests/gateway/http/promtoolcheck.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound on every wait, so a check that fails gives up after 30 s instead of hanging the run.
constexpr int HangMs = 30000;

// The quick options of the fake hub, with readOnly set on request so that tests can see writes
// refused with 403.
CardHub::Options hubOptions(bool readOnly)
{
    CardHub::Options options = FakeHub::quickOptions();
    options.readOnly = readOnly;
    return options;
}

// Fake cards behind a hub and its web front on a free loopback port.
struct Rig
{
    // Members are made in declared order: fake first, so cards and hub can bind to its members and
    // the front can take the hub it already made. The front uses fake's sink, so its lines and the
    // hub's land in one log.
    explicit Rig(int count, HttpFront::Options front = {}, bool readOnly = false, int groups = 1)
        : fake(count, hubOptions(readOnly), groups)
        , cards(fake.cards)
        , hub(fake.hub)
        , http(std::make_unique<HttpFront>(*hub, front, fake.sink()))
    {
    }

    bool start()
    {
        // The front is started first. If it cannot listen, the hub is never started and the reason
        // goes to the test output.
        QString error;
        if (!http->start(error)) {
            qWarning() << error;
            return false;
        }
        return fake.startAndWaitUp();
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(http->port()).arg(path));
    }

    QStringList logLines(const QString &containing) { return fake.logLines(containing); }

    FakeHub fake;
    // References into fake, so tests can write rig.cards and rig.hub. They stay valid only while
    // the rig lives.
    std::vector<std::shared_ptr<FakeCard>> &cards;
    std::unique_ptr<CardHub> &hub;
    // Last, so that it goes first.
    std::unique_ptr<HttpFront> http;
};

// What one request() returns. status is -1 when no reply came within HangMs. It is 0 when the
// reply carried no HTTP status, since an absent attribute converts to 0.
struct Answer
{
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Keys are stored lowercased by request(), so a lookup by any case finds them.
    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
    // An empty object when the body is not a JSON object, so a field lookup yields an undefined
    // value instead of failing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QHash<QByteArray, QByteArray> headers;
};

// One request through Qt's own HTTP client, waited for.
Answer request(QNetworkAccessManager &net, const QByteArray &method, const QUrl &url, const QByteArray &body = {},
               const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkRequest r(url);
    // Redirects are not followed, so the test sees the front's own status.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers)
        r.setRawHeader(name, value);
    // Only a null body goes without a content type. An empty but non-null body, as in the "empty
    // body" row, is still sent as text/plain.
    if (!body.isNull())
        r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
    // sendCustomRequest carries any method with any body. The unique_ptr deletes the reply when
    // the call returns.
    std::unique_ptr<QNetworkReply> reply(net.sendCustomRequest(r, method, body));
    Answer a;
    // On a timeout, only status is set: body and headers stay empty.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, HangMs)) {
        a.status = -1;
        return a;
    }
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    a.error = reply->error();
    for (const auto &pair : reply->rawHeaderPairs())
        a.headers.insert(pair.first.toLower(), pair.second);
    return a;
}

// A live-update client: the events of /api/events as they come.
class EventStream
{
public:
    // A plain GET whose reply is owned here and read in pieces by events(). Accept-Language is
    // sent only when given.
    EventStream(QNetworkAccessManager &net, const QUrl &url, const QByteArray &language = {})
    {
        QNetworkRequest r(url);
        if (!language.isEmpty())
            r.setRawHeader("Accept-Language", language);
        reply.reset(net.get(r));
    }

    int status() const { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
    bool finished() const { return reply->isFinished(); }

    // Events read so far, as (name, JSON data).
    const QVector<QPair<QString, QJsonValue>> &events()
    {
        // Appends whatever arrived since the last call. An event ends at a blank line, so in
        // "event: report\ndata: {..}\n\nevent: st" one event is taken and "event: st" waits in the
        // buffer for the rest.
        buffer += reply->readAll();
        int end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
            const QByteArray block = buffer.left(end);
            buffer.remove(0, end + 2);
            QString name;
            QByteArray data;
            // Lines are split on LF alone. Several data lines are joined with no separator, and
            // other fields are ignored.
            for (const QByteArray &line : block.split('\n')) {
                if (line.startsWith("event: "))
                    name = QString::fromUtf8(line.mid(7));
                else if (line.startsWith("data: "))
                    data += line.mid(6);
            }
            // Blocks with no event name, such as comments, are skipped. Data that is not an array
            // is read as an object, and text that does not parse becomes an empty object.
            if (!name.isEmpty()) {
                const QJsonDocument doc = QJsonDocument::fromJson(data);
                list.append({name, doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object())});
            }
        }
        // The list only grows; earlier events stay in it across calls.
        return list;
    }

    // Waits for an event that matches, after the one found last when after
    // is set; its data, or null.
    QJsonValue waitFor(const QString &name, const std::function<bool(const QJsonValue &)> &match = {},
                       bool after = false)
    {
        // Each poll re-reads the stream through events(). With after set, the search begins past
        // lastFound, so a later event is found instead of the same one again. Without it, the
        // search starts at the front and may return an event already matched.
        QJsonValue found;
        // Null when it never came; the caller's check fails.
        (void)QTest::qWaitFor([&] {
            const auto &list = events();
            for (int i = after ? lastFound + 1 : 0; i < list.size(); ++i) {
                if (list[i].first == name && (!match || match(list[i].second))) {
                    found = list[i].second;
                    lastFound = i;
                    return true;
                }
            }
            return false;
        },
                              HangMs);
        return found;
    }

    std::unique_ptr<QNetworkReply> reply;

private:
    QByteArray buffer;
    QVector<QPair<QString, QJsonValue>> list;
    int lastFound = -1;
};

int metric(const QByteArray &text, const QString &sample)
{
    // The sample is escaped, so braces and quotes in labels match as written. A whole line must
    // match: "keldagw_http_live_clients 2" gives 2. A line with labels added does not match the
    // bare name.
    const QRegularExpression line(QStringLiteral("^%1 (\\S+)$").arg(QRegularExpression::escape(sample)),
                                  QRegularExpression::MultilineOption);
    const auto m = line.match(QString::fromUtf8(text));
    // -1 when the line is absent. The value is parsed as a double and then cut to an int.
    return m.hasMatch() ? int(m.captured(1).toDouble()) : -1;
}

} // namespace

// Slots named _data supply the rows of the slot of the same name without the suffix; QTest runs
// that slot once for each row.
class TestHttpFront : public QObject
{
    Q_OBJECT

private slots:
    void cardsShowWhatTheCardsReported();
    void historyKeepsTheLastHundredNewestFirst();
    void eventsStartWithSnapshotThenFollowTheCard();
    void writes_data();
    void writes();
    void answersInTheClientsLanguage();
    void badRequestsGetClearErrors_data();
    void badRequestsGetClearErrors();
    void liveClientsAreCapped();
    void clientThatStopsReadingIsDropped();
    void metricsFollowTheCards();
    void portInUseIsRefused();
    void tokenFile_data();
    void tokenFile();
};

void TestHttpFront::cardsShowWhatTheCardsReported()
{
    // Three cards with two groups each, so group 1 can be written apart from group 0.
    Rig rig(3, {}, false, 2);
    QVERIFY(rig.start());
    // Reports group 1 of card1 with inputs 0x80000001, output bit 2 (value 4) and frame 9.
    QVERIFY(rig.cards[1]->report(1, 0x80000001u, 0x00000004u, 9));
    // Waits for the hub first. The front then still needs its own event, hence the second wait.
    QVERIFY(QTest::qWaitFor([&] { return rig.hub->state(1).frame == 9; }, HangMs));
    QNetworkAccessManager net;
    QJsonArray cards;
    // The page's view follows the hub's events: wait until it shows them.
    QVERIFY(QTest::qWaitFor([&] {
        cards = request(net, "GET", rig.url(QStringLiteral("/api/cards"))).json().value(QStringLiteral("cards")).toArray();
        return cards.size() == 3 && cards[1].toObject().value(QStringLiteral("frame")).toInt() == 9;
    },
                            HangMs));
    for (int k = 0; k < 3; ++k) {
        const QJsonObject c = cards[k].toObject();
        QCOMPARE(c.value(QStringLiteral("name")).toString(), QStringLiteral("card%1").arg(k));
        QCOMPARE(c.value(QStringLiteral("unit")).toInt(), k + 1);
        QCOMPARE(c.value(QStringLiteral("address")).toString(), QStringLiteral("net:127.0.0.1:%1").arg(8088 + k));
        QCOMPARE(c.value(QStringLiteral("link")).toBool(), true);
        QCOMPARE(c.value(QStringLiteral("groups")).toInt(), 2);
        QCOMPARE(c.value(QStringLiteral("firmware")).toInt(), 12);
    }
    const QJsonObject c1 = cards[1].toObject();
    // One entry per group. Group 0 was never reported and reads 0. The cast to double keeps
    // 0x80000001, that is 2147483649, whole, since it does not fit an int.
    QCOMPARE(c1.value(QStringLiteral("inputs")).toArray(), (QJsonArray{0, double(0x80000001u)}));
    QCOMPARE(c1.value(QStringLiteral("outputs")).toArray(), (QJsonArray{0, 4}));
    // The card's answer to the open is a report too.
    QCOMPARE(c1.value(QStringLiteral("counters")).toObject().value(QStringLiteral("reports")).toInt(), 2);
    // One card alone, by name and by index.
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/cards/card1"))).json().value(QStringLiteral("frame")).toInt(), 9);
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/cards/1"))).json().value(QStringLiteral("name")).toString(),
             QStringLiteral("card1"));
    // An unknown name gives 404, not an empty card.
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/cards/card7"))).status, 404);
}

void TestHttpFront::historyKeepsTheLastHundredNewestFirst()
{
    Rig rig(1);
    QVERIFY(rig.start());
    // 120 reports, each changing in0, the last one with out1 as well.
    for (int i = 1; i <= 120; ++i)
        QVERIFY(rig.cards[0]->report(0, std::uint32_t(i & 1), i == 120 ? 2u : 0u, i % 255 + 1));
    QNetworkAccessManager net;
    QJsonArray history;
    QVERIFY(QTest::qWaitFor([&] {
        const QJsonArray cards = request(net, "GET", rig.url(QStringLiteral("/api/cards"))).json().value(QStringLiteral("cards")).toArray();
        history = cards.at(0).toObject().value(QStringLiteral("history")).toArray();
        // The first entry at frame 121 shows the last report has reached the front.
        return !history.isEmpty() && history.at(0).toObject().value(QStringLiteral("frame")).toInt() == 121;
    },
                            HangMs));
    // The last report made two entries and each earlier one made one (in0). So the 100 kept are
    // two from frame 121 and then frames 120 down to 23, which is 98 entries.
    QCOMPARE(history.size(), 100);
    // Newest first; one report's two changes share its frame.
    QCOMPARE(history.at(0).toObject().value(QStringLiteral("frame")).toInt(), 121);
    QCOMPARE(history.at(1).toObject().value(QStringLiteral("frame")).toInt(), 121);
    QStringList newest{history.at(0).toObject().value(QStringLiteral("line")).toString(),
                       history.at(1).toObject().value(QStringLiteral("line")).toString()};
    newest.sort();
    QCOMPARE(newest, (QStringList{QStringLiteral("in0"), QStringLiteral("out1")}));
    const QJsonObject in0 = history.at(0).toObject().value(QStringLiteral("line")) == QLatin1String("in0")
                                ? history.at(0).toObject()
                                : history.at(1).toObject();
    QCOMPARE(in0.value(QStringLiteral("on")).toBool(), false); // 120 is even
    QCOMPARE(history.at(2).toObject().value(QStringLiteral("frame")).toInt(), 120);
    // Frame 120 came from i=119, which is odd, so in0 was on.
    QCOMPARE(history.at(2).toObject().value(QStringLiteral("on")).toBool(), true);
    QCOMPARE(history.at(99).toObject().value(QStringLiteral("frame")).toInt(), 23);
    for (const QJsonValue &h : history)
        QVERIFY(h.toObject().value(QStringLiteral("t")).toDouble() > 1.5e12); // wall-clock ms
}

void TestHttpFront::eventsStartWithSnapshotThenFollowTheCard()
{
    Rig rig(2);
    QVERIFY(rig.start());
    QNetworkAccessManager net;
    EventStream stream(net, rig.url(QStringLiteral("/api/events")));
    // The first event on a new stream is a snapshot holding one entry per card.
    const QJsonValue snapshot = stream.waitFor(QStringLiteral("snapshot"));
    QCOMPARE(snapshot.toArray().size(), 2);
    QCOMPARE(stream.events().first().first, QStringLiteral("snapshot"));
    QCOMPARE(stream.reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("text/event-stream"));

    // Input bit 3 of group 0 on card1, so the report carries in = 8 and changed = ["in3"].
    QVERIFY(rig.cards[1]->report(0, 1u << 3, 0, 40));
    const QJsonObject report = stream.waitFor(QStringLiteral("report"), [](const QJsonValue &v) {
                                         return v.toObject().value(QStringLiteral("frame")).toInt() == 40;
                                     })
                                   .toObject();
    QCOMPARE(report.value(QStringLiteral("card")).toInt(), 1);
    QCOMPARE(report.value(QStringLiteral("in")).toInt(), 8);
    QCOMPARE(report.value(QStringLiteral("changed")).toArray(), QJsonArray{QStringLiteral("in3")});
    QVERIFY(report.value(QStringLiteral("time_us")).toDouble() > 0);

    rig.cards[0]->setConnected(false);
    // (Link events of the start may still be on their way: look for this one.)
    const auto linkOf = [](int card, bool up) {
        return [card, up](const QJsonValue &v) {
            return v.toObject().value(QStringLiteral("card")).toInt() == card
                   && v.toObject().value(QStringLiteral("up")).toBool() == up;
        };
    };
    QVERIFY(!stream.waitFor(QStringLiteral("link"), linkOf(0, false)).isNull());
    rig.cards[0]->setConnected(true);
    // after=true makes this the up event that follows the down event found above, not an up event
    // left from the start.
    QVERIFY(!stream.waitFor(QStringLiteral("link"), linkOf(0, true), true).isNull());
    // Every second, the cards' rates.
    QCOMPARE(stream.waitFor(QStringLiteral("stats")).toArray().size(), 2);
}

void TestHttpFront::writes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    // Each row sets the hub's options (token, readOnly), what the card does and the link state. It
    // then checks the HTTP status, the one call the card got, if any, and a piece of the answer's
    // text.
    QTest::addColumn<QByteArray>("token");         // the gateway's; empty: none
    QTest::addColumn<QByteArray>("authorization"); // sent
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("cardStatus"); // what the card answers
    QTest::addColumn<bool>("linkUp");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("call"); // on the card; empty: none
    QTest::addColumn<QString>("says"); // in the answer's text or error

    const QByteArray none;
    QTest::newRow("on") << "/api/cards/card0/out/5" << QByteArray("on") << none << none << false << 0 << true << 200
                        << "writeBit 5 1"
                        << "Error Code(0):Success";
    // The row shows the body is accepted in upper case and with a trailing line end, and that a
    // card may be named by its index.
    QTest::newRow("OFF with a line end, by index") << "/api/cards/0/out/5" << QByteArray("OFF\n") << none << none << false
                                                   << 0 << true << 200 << "writeBit 5 0"
                                                   << "Success";
    QTest::newRow("1 on the last line") << "/api/cards/card0/out/31" << QByteArray("1") << none << none << false << 0
                                        << true << 200 << "writeBit 31 1"
                                        << "Success";
    QTest::newRow("bad body") << "/api/cards/card0/out/5" << QByteArray("maybe") << none << none << false << 0 << true
                              << 400 << ""
                              << "must be on or off";
    QTest::newRow("empty body") << "/api/cards/card0/out/5" << QByteArray("") << none << none << false << 0 << true
                                << 400 << ""
                                << "must be on or off";
    // A line number past the card's outputs gives 404, like an unknown path, not 400. The message
    // names the valid range 0 to 31.
    QTest::newRow("line beyond the card") << "/api/cards/card0/out/32" << QByteArray("on") << none << none << false << 0
                                          << true << 404 << ""
                                          << "no output 32 (outputs 0 to 31)";
    // A number too large for an int is still a clean 404.
    QTest::newRow("huge line") << "/api/cards/card0/out/99999999999999" << QByteArray("on") << none << none << false
                               << 0 << true << 404 << ""
                               << "no output";
    QTest::newRow("no such card") << "/api/cards/card9/out/1" << QByteArray("on") << none << none << false << 0 << true
                                  << 404 << ""
                                  << "no card card9";
    QTest::newRow("read-only") << "/api/cards/card0/out/1" << QByteArray("on") << none << none << true << 0 << true
                               << 403 << ""
                               << "read-only";
    // The card is called and answers with a timeout status; the front turns that into 502 with the
    // card's own message.
    QTest::newRow("card refuses") << "/api/cards/card0/out/1" << QByteArray("on") << none << none << false
                                  << int(StatusTimeout) << true << 502 << "writeBit 1 1"
                                  << "Error Code(15):Operation timeout";
    // With the link down, the card is never called and the answer is 503.
    QTest::newRow("link down") << "/api/cards/card0/out/1" << QByteArray("on") << none << none << false << 0 << false
                               << 503 << ""
                               << "Error Code(21):Not ready";
    QTest::newRow("token needed, none sent") << "/api/cards/card0/out/1" << QByteArray("on") << QByteArray("s3cret")
                                             << none << false << 0 << true << 401 << ""
                                             << "needs the gateway's token";
    // A token that is only a prefix of the right one is refused.
    QTest::newRow("wrong token") << "/api/cards/card0/out/1" << QByteArray("on") << QByteArray("s3cret")
                                 << QByteArray("Bearer s3cre") << false << 0 << true << 401 << ""
                                 << "not the gateway's";
    // Only the Bearer scheme counts: the right token under Basic is treated as no token.
    QTest::newRow("token of another scheme") << "/api/cards/card0/out/1" << QByteArray("on") << QByteArray("s3cret")
                                             << QByteArray("Basic s3cret") << false << 0 << true << 401 << ""
                                             << "needs the gateway's token";
    QTest::newRow("right token") << "/api/cards/card0/out/1" << QByteArray("on") << QByteArray("s3cret")
                                 << QByteArray("Bearer s3cret") << false << 0 << true << 200 << "writeBit 1 1"
                                 << "Success";
}

void TestHttpFront::writes()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, authorization);
    QFETCH(bool, readOnly);
    QFETCH(int, cardStatus);
    QFETCH(bool, linkUp);
    QFETCH(int, httpStatus);
    QFETCH(QString, call);
    QFETCH(QString, says);

    HttpFront::Options options;
    options.token = token;
    Rig rig(1, options, readOnly);
    QVERIFY(rig.start());
    // Set before the request, so the card's answer to this write carries the row's status.
    rig.cards[0]->setCommandStatus(cardStatus);
    if (!linkUp) {
        rig.cards[0]->setConnected(false);
        // Waits until the hub sees the link down, so that the front answers 503 and not a write
        // that races the drop.
        QVERIFY(QTest::qWaitFor([&] { return !rig.hub->state(0).linkUp; }, HangMs));
    }
    QNetworkAccessManager net;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!authorization.isEmpty())
        headers.append({"Authorization", authorization});
    const Answer a = request(net, "POST", rig.url(path), body, headers);
    QCOMPARE(a.status, httpStatus);
    const QJsonObject json = a.json();
    // Successes and card refusals put their message in "text" and errors in "error". Joining both
    // lets one says column match either.
    const QString text = json.value(QStringLiteral("text")).toString() + json.value(QStringLiteral("error")).toString();
    QVERIFY2(text.contains(says), qPrintable(text));
    // At most one call, and none at all when the request is refused before it reaches the card.
    QCOMPARE(rig.cards[0]->calls(), call.isEmpty() ? QStringList() : QStringList{call});
    if (httpStatus == 401)
        QCOMPARE(a.header("WWW-Authenticate"), QByteArray("Bearer realm=\"keldagw\""));
    if (httpStatus == 200) {
        // Answered once the card's report shows it: a read right after agrees.
        const int line = path.section(QLatin1Char('/'), -1).toInt();
        QCOMPARE(rig.hub->state(0).output(line), json.value(QStringLiteral("on")).toBool());
        QCOMPARE(json.value(QStringLiteral("line")).toString(), QStringLiteral("out%1").arg(line));
    }
}

void TestHttpFront::answersInTheClientsLanguage()
{
    Rig rig(1);
    QVERIFY(rig.start());
    rig.cards[0]->setCommandStatus(StatusTimeout);
    QNetworkAccessManager net;
    // Asks for Simplified Chinese first, with English weighted lower.
    const QList<QPair<QByteArray, QByteArray>> chinese{{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    QCOMPARE(request(net, "POST", rig.url(QStringLiteral("/api/cards/card0/out/2")), "on", chinese)
                 .json()
                 .value(QStringLiteral("text"))
                 .toString(),
             QStringLiteral("错误代码(15):等待操作超时"));
    // Error texts are translated too, not only the card's status texts.
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/nothing")), {}, chinese).json().value(QStringLiteral("error")).toString(),
             QStringLiteral("此处没有内容：/api/nothing"));
    const QJsonObject texts = request(net, "GET", rig.url(QStringLiteral("/api/texts")), {}, chinese).json();
    QCOMPARE(texts.value(QStringLiteral("lang")).toString(), QStringLiteral("zh-CN"));
    QCOMPARE(texts.value(QStringLiteral("texts")).toObject().value(QStringLiteral("inputs")).toString(), QStringLiteral("输入"));
    // ?lang= wins over the header; English otherwise.
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/texts?lang=en")), {}, chinese)
                 .json()
                 .value(QStringLiteral("texts"))
                 .toObject()
                 .value(QStringLiteral("inputs"))
                 .toString(),
             QStringLiteral("Inputs"));
    // With no Accept-Language header, the answer is in English.
    QCOMPARE(request(net, "POST", rig.url(QStringLiteral("/api/cards/card0/out/2")), "on").json().value(QStringLiteral("text")).toString(),
             QStringLiteral("Error Code(15):Operation timeout"));
}

void TestHttpFront::badRequestsGetClearErrors_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("no such path") << QByteArray("GET") << "/nothing/here" << QByteArray() << 404 << "Nothing here: /nothing/here";
    QTest::newRow("write by GET") << QByteArray("GET") << "/api/cards/card0/out/1" << QByteArray() << 405
                                  << "GET is not served here; use POST";
    // 5000 bytes is past the 4096-byte bound, so the answer is 413 and names that bound.
    QTest::newRow("body over the bound") << QByteArray("POST") << "/api/cards/card0/out/1" << QByteArray(5000, 'x') << 413
                                         << "at most 4096 bytes";
    // A megabyte still gets 413, with a message that contains "too large".
    QTest::newRow("a megabyte") << QByteArray("POST") << "/api/cards/card0/out/1" << QByteArray(1 << 20, 'o') << 413
                                << "too large";
    // A 10000-character path gets 414 and no routing.
    QTest::newRow("path over the bound") << QByteArray("GET") << "/" + QString(10000, QLatin1Char('a')) << QByteArray()
                                         << 414 << "cannot be read";
}

void TestHttpFront::badRequestsGetClearErrors()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, says);
    Rig rig(1);
    QVERIFY(rig.start());
    QNetworkAccessManager net;
    const Answer a = request(net, method, rig.url(path), body);
    QCOMPARE(a.status, status);
    QVERIFY2(a.json().value(QStringLiteral("error")).toString().contains(says), a.body.constData());
    // A bad request never reaches the card.
    QVERIFY(rig.cards[0]->calls().isEmpty());
    // And it keeps serving.
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/cards"))).status, 200);
    QCOMPARE(request(net, "POST", rig.url(QStringLiteral("/api/cards/card0/out/1")), "on").status, 200);
}

void TestHttpFront::liveClientsAreCapped()
{
    HttpFront::Options options;
    options.live.maxClients = 3;
    Rig rig(1, options);
    QVERIFY(rig.start());
    QNetworkAccessManager net;
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<EventStream>(net, rig.url(QStringLiteral("/api/events"))));
        // Each stream is waited for until its snapshot arrives, so all three are counted before
        // the fourth is tried.
        QVERIFY(!streams.back()->waitFor(QStringLiteral("snapshot")).isNull());
    }
    EventStream refused(net, rig.url(QStringLiteral("/api/events")));
    // The fourth is refused at once: the reply ends with 503, a reason naming the cap, and
    // Retry-After 10.
    QVERIFY(QTest::qWaitFor([&] { return refused.finished(); }, HangMs));
    QCOMPARE(refused.status(), 503);
    QVERIFY(refused.reply->readAll().contains("Too many live-update clients (at most 3)"));
    QCOMPARE(refused.reply->rawHeader("Retry-After"), QByteArray("10"));
    // The others still follow the card, and plain requests are served.
    QVERIFY(rig.cards[0]->report(0, 1, 0, 77));
    for (auto &s : streams) {
        QVERIFY(!s->waitFor(QStringLiteral("report"), [](const QJsonValue &v) {
                      return v.toObject().value(QStringLiteral("frame")).toInt() == 77;
                  }).isNull());
    }
    QCOMPARE(request(net, "GET", rig.url(QStringLiteral("/api/cards"))).status, 200);
    // A place freed is a place taken.
    streams.front()->reply->abort();
    streams.erase(streams.begin());
    // The gateway finds the client gone when it next writes to it.
    int frame = 1;
    QVERIFY(QTest::qWaitFor([&] {
        // Flips in0 on each pass so every report is a change sent to the live clients. The frame
        // runs 1..255 and wraps, since 255%255+1 is 1.
        rig.cards[0]->report(0, std::uint32_t(frame & 1), 0, frame);
        frame = frame % 255 + 1;
        return metric(rig.http->metrics(), QStringLiteral("keldagw_http_live_clients")) == 2;
    },
                            HangMs));
    EventStream again(net, rig.url(QStringLiteral("/api/events")));
    QVERIFY(!again.waitFor(QStringLiteral("snapshot")).isNull());
    // Either the exact line or, should the line be written differently, a parsed value of at least
    // 1.
    QVERIFY(rig.http->metrics().contains("keldagw_http_live_clients_refused_total 1\n")
            || metric(rig.http->metrics(), QStringLiteral("keldagw_http_live_clients_refused_total")) >= 1);
    QVERIFY(!rig.logLines(QStringLiteral("3 live-update clients already")).isEmpty());
}

void TestHttpFront::clientThatStopsReadingIsDropped()
{
    HttpFront::Options options;
    // Far above what a reader that keeps up has queued, even on a busy machine.
    options.live.clientQueueBytes = 1024 * 1024;
    Rig rig(1, options);
    QVERIFY(rig.start());

    // A client that asks for the stream and never reads a byte.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(rig.http->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const QByteArray get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QCOMPARE(::send(fd, get.constData(), std::size_t(get.size()), 0), ssize_t(get.size()));
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    QCOMPARE(::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength), 0);
    const QString silentPeer = QStringLiteral("127.0.0.1:%1").arg(ntohs(self.sin_port));
    // The silent client is counted before the reader connects, so the reader is the second of two.
    QVERIFY(QTest::qWaitFor([&] { return metric(rig.http->metrics(), QStringLiteral("keldagw_http_live_clients")) == 1; }, HangMs));

    QNetworkAccessManager net;
    EventStream reader(net, rig.url(QStringLiteral("/api/events")));
    QVERIFY(!reader.waitFor(QStringLiteral("snapshot")).isNull());

    // Reports until the silent client is dropped; the reader keeps up all along.
    int frame = 1;
    QVERIFY(QTest::qWaitFor([&] {
        // Sends reports in batches of 500 per poll to fill the silent client's queue.
        // reader.events() drains the reader each time so it never falls behind.
        for (int i = 0; i < 500; ++i) {
            frame = frame % 255 + 1;
            rig.cards[0]->report(0, std::uint32_t(frame), 0, frame);
        }
        reader.events();
        return metric(rig.http->metrics(), QStringLiteral("keldagw_http_live_clients_dropped_total")) == 1;
    },
                            HangMs));
    // 0xABCD appears in no earlier report, so finding it proves the reader still gets reports
    // after the drop.
    QVERIFY(rig.cards[0]->report(0, 0xABCDu, 0, 254));
    QVERIFY(!reader.waitFor(QStringLiteral("report"), [](const QJsonValue &v) {
                       return v.toObject().value(QStringLiteral("in")).toInt() == 0xABCD;
                   })
                 .isNull());
    QVERIFY(!reader.finished());
    // Its connection ends once the send gives up on it.
    QVERIFY(QTest::qWaitFor([&] { return !rig.logLines(QStringLiteral("dropped: stopped reading")).isEmpty(); }, HangMs));
    const QStringList dropped = rig.logLines(QStringLiteral("dropped: stopped reading"));
    // Exactly one drop, and it names the silent client's address.
    QVERIFY2(dropped.size() == 1 && dropped.first().contains(silentPeer), qPrintable(dropped.join(QLatin1Char('\n'))));
    // Only the reader is still live.
    QCOMPARE(metric(rig.http->metrics(), QStringLiteral("keldagw_http_live_clients")), 1);
}

void TestHttpFront::metricsFollowTheCards()
{
    Rig rig(2);
    QVERIFY(rig.start());
    QNetworkAccessManager net;
    const QByteArray before = request(net, "GET", rig.url(QStringLiteral("/metrics"))).body;
    QCOMPARE(metric(before, QStringLiteral("keldagw_card_link_up{card=\"card1\"}")), 1);
    // Reports counted since the card's link opened; the test only needs the value, not a fixed
    // count.
    const int reportsBefore = metric(before, QStringLiteral("keldagw_card_reports_total{card=\"card1\"}"));
    QVERIFY(reportsBefore >= 0);
    // The card's fixed details as labels on a sample of value 1.
    QVERIFY(before.contains("keldagw_card_info{card=\"card1\",unit=\"2\",address=\"net:127.0.0.1:8089\"} 1\n"));

    QVERIFY(rig.cards[1]->report(0, 1, 0, 1));
    // Frame 1 and then frame 4, so frames 2 and 3 are counted as lost.
    QVERIFY(rig.cards[1]->report(0, 0, 0, 4)); // frames 2 and 3 lost
    QCOMPARE(request(net, "POST", rig.url(QStringLiteral("/api/cards/card1/out/3")), "on").status, 200);
    // From here on the card refuses writes, so the next write is the one failed write.
    rig.cards[1]->setCommandStatus(StatusWriteFailed);
    QCOMPARE(request(net, "POST", rig.url(QStringLiteral("/api/cards/card1/out/4")), "on").status, 502);
    QByteArray after;
    QVERIFY(QTest::qWaitFor([&] {
        after = request(net, "GET", rig.url(QStringLiteral("/metrics"))).body;
        // Each card's reports at the start plus card1's three new ones each pass through the http
        // front once. With reportsBefore 2, for example, the count waits for 7. card0's share is
        // checked against reportsBefore below.
        return metric(after, QStringLiteral("keldagw_report_publish_seconds_count{front=\"http\"}")) == 2 * reportsBefore + 3;
    },
                            HangMs));
    // The two reports sent above, plus the report that confirmed the successful write.
    QCOMPARE(metric(after, QStringLiteral("keldagw_card_reports_total{card=\"card1\"}")), reportsBefore + 3); // two, and the write's
    QCOMPARE(metric(after, QStringLiteral("keldagw_card_reports_lost_total{card=\"card1\"}")), 2);
    QCOMPARE(metric(after, QStringLiteral("keldagw_card_writes_total{card=\"card1\"}")), 2);
    QCOMPARE(metric(after, QStringLiteral("keldagw_card_writes_failed_total{card=\"card1\"}")), 1);
    QCOMPARE(metric(after, QStringLiteral("keldagw_card_reports_total{card=\"card0\"}")), reportsBefore);
    QCOMPARE(metric(after, QStringLiteral("keldagw_report_publish_seconds_bucket{front=\"http\",le=\"+Inf\"}")),
             2 * reportsBefore + 3);
    // The content type of the Prometheus text format, version 0.0.4.
    QVERIFY(request(net, "GET", rig.url(QStringLiteral("/metrics"))).headers.value("content-type").startsWith("text/plain; version=0.0.4"));

    rig.cards[0]->setConnected(false);
    QVERIFY(QTest::qWaitFor([&] {
        return metric(request(net, "GET", rig.url(QStringLiteral("/metrics"))).body,
                      QStringLiteral("keldagw_card_link_up{card=\"card0\"}"))
               == 0;
    },
                            HangMs));

    // The skip comes last, so every check above still runs without promtool. The page checked is
    // the one read after the writes.
    if (!promtoolInstalled())
        QSKIP("promtool is not installed (Debian package prometheus)");
    const QString complaint = promtoolComplaint(after);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void TestHttpFront::portInUseIsRefused()
{
    Rig first(1);
    QVERIFY(first.start());
    HttpFront::Options options;
    // The port the first front is serving on.
    options.port = first.http->port();
    Rig second(1, options);
    QString error;
    // Only the second front is started. Its hub is never started, and the first rig goes on
    // serving.
    QVERIFY(!second.http->start(error));
    QVERIFY2(error.contains(QStringLiteral("cannot serve HTTP on 127.0.0.1:%1").arg(options.port)), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("in use")), qPrintable(error));
    QNetworkAccessManager net;
    QCOMPARE(request(net, "GET", first.url(QStringLiteral("/api/cards"))).status, 200);
}

void TestHttpFront::tokenFile_data()
{
    // A null content means no file is written. An empty one writes an empty file.
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("says");
    QTest::newRow("token and line end") << QByteArray("abc123\n") << true << QByteArray("abc123") << "";
    // Only the first line counts, with blanks and CR stripped from both ends.
    QTest::newRow("blanks around, more lines") << QByteArray("  abc123 \r\nignored\n") << true << QByteArray("abc123") << "";
    QTest::newRow("no file") << QByteArray() << false << QByteArray() << "cannot read the token file";
    QTest::newRow("empty") << QByteArray("") << false << QByteArray() << "holds no token";
    // The first line is blank, so the file holds no token even though a later line does.
    QTest::newRow("blank first line") << QByteArray("\nabc\n") << false << QByteArray() << "holds no token";
    // A blank inside the token is refused, not trimmed.
    QTest::newRow("blank inside") << QByteArray("abc 123\n") << false << QByteArray() << "printable ASCII";
}

void TestHttpFront::tokenFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, ok);
    QFETCH(QByteArray, token);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    // isNull, not isEmpty, tells the "no file" row apart from the "empty" row.
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is closed when file goes out of scope at the end of this block, before
        // readToken opens it.
        file.write(content);
    }
    QByteArray read;
    QString error;
    // read is compared only on success. On failure, only the error text is checked.
    QCOMPARE(HttpFront::readToken(path, read, error), ok);
    if (ok)
        QCOMPARE(read, token);
    else
        QVERIFY2(error.contains(says), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestHttpFront)
#include "tst_httpfront.moc"
