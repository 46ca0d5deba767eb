/*
 * Declares keldagw's two HTTP options, reads them together with the INI file's [http] group into
 * HttpOptions, and starts the web front with /metrics figures taken from the Modbus and MQTT
 * fronts. parse runs while options are read and only records values. start runs once the other
 * fronts exist, because the metrics callbacks it registers hold raw pointers to them. For each key
 * the command line wins over the INI file, independently of the other key.
 */
#include "keldagw/httpsetup.h"

#include "gateway/modbus/modbusserver.h"
#include "gateway/mqtt/mqttfront.h"
#include "keldagw/gwoptions.h"

namespace {

const QCommandLineOption httpOption(QStringLiteral("http"),
                                    QStringLiteral("Serve the status page, its API and /metrics on PORT (HOST "
                                                   "defaults to 127.0.0.1; port 0 picks a free one, told in the "
                                                   "log). INI: [http] listen = [HOST:]PORT."),
                                    QStringLiteral("[HOST:]PORT"));
const QCommandLineOption tokenOption(QStringLiteral("http-token-file"),
                                     QStringLiteral("Switching outputs over HTTP needs \"Authorization: Bearer "
                                                    "TOKEN\", TOKEN being the first line of FILE. INI: [http] "
                                                    "token-file = FILE."),
                                     QStringLiteral("FILE"));

void modbusMetrics(PrometheusText &m, const ModbusServer &modbus)
{
    using Type = PrometheusText::Type;
    // Taken into a local once, so the request and exception families below come from the same set
    // of counters.
    const ModbusHandler::Counters c = modbus.counters();
    m.family("keldagw_modbus_clients", Type::Gauge, "Modbus TCP clients connected.")
        .sample(std::uint64_t(modbus.clientCount()));
    m.family("keldagw_modbus_requests_total", Type::Counter, "Modbus requests answered, by function code.");
    // The array index is the function code, and only codes seen at least once get a sample:
    // requests[3] == 5 gives function="3" with value 5. The family header is written even when no
    // code has been seen.
    for (std::size_t f = 0; f < c.requests.size(); ++f) {
        if (c.requests[f] > 0)
            m.sample({{"function", QString::number(f)}}, c.requests[f]);
    }
    m.family("keldagw_modbus_exceptions_total", Type::Counter, "Modbus exception replies, by exception code.");
    for (std::size_t e = 0; e < c.exceptions.size(); ++e) {
        if (c.exceptions[e] > 0)
            m.sample({{"code", QString::number(e)}}, c.exceptions[e]);
    }
}

void mqttMetrics(PrometheusText &m, const MqttMetrics &mqtt)
{
    using Type = PrometheusText::Type;
    m.family("keldagw_mqtt_connected", Type::Gauge, "1 while the gateway is connected to its MQTT broker.")
        .sample(std::uint64_t(mqtt.connected ? 1 : 0));
    m.family("keldagw_mqtt_published_total", Type::Counter,
             "MQTT messages the broker took (QoS 1: acknowledged; QoS 0: written to it).")
        .sample(mqtt.published);
    m.family("keldagw_mqtt_queued", Type::Gauge,
             "Reports waiting for the broker: held while it is away, or on their way to it.")
        .sample(mqtt.queued);
    m.family("keldagw_mqtt_dropped_total", Type::Counter,
             "Reports given up: beyond the queue's limit, or lost with a QoS 0 connection.")
        .sample(mqtt.dropped);
    m.family("keldagw_mqtt_reconnects_total", Type::Counter, "Connections to the broker made after the first.")
        .sample(mqtt.reconnects);
}

} // namespace

namespace HttpSetup {

QList<QCommandLineOption> commandLineOptions()
{
    return {httpOption, tokenOption};
}

QStringList iniKeys()
{
    return {QStringLiteral("listen"), QStringLiteral("token-file")};
}

bool parse(const QCommandLineParser &parser, const IniFile *ini, const IniFile::Group *group,
           std::optional<HttpOptions> &http, QString &error)
{
    const IniFile::Entry *listen = group ? group->find(QStringLiteral("listen")) : nullptr;
    const IniFile::Entry *token = group ? group->find(QStringLiteral("token-file")) : nullptr;
    // Errors from the INI file are placed by the entry's line through ini->at; command-line errors
    // are prefixed with "--option". ini is dereferenced only when an entry exists, which needs a
    // group, so a caller passing a group must also pass its file.
    const auto where = [ini](const IniFile::Entry *entry, const QString &option, const QString &text) {
        return entry ? ini->at(entry->line, text) : QStringLiteral("--%1: %2").arg(option, text);
    };
    HttpOptions options;
    // With both --http 9000 and listen = 8081 given, text is "9000" and the INI value is never
    // checked.
    if (parser.isSet(httpOption) || listen) {
        const bool given = parser.isSet(httpOption);
        const QString text = given ? parser.value(httpOption) : listen->value;
        if (!parseListenAddress(text, options.host, options.port)) {
            error = where(given ? nullptr : listen, QStringLiteral("http"),
                          QStringLiteral("not [HOST:]PORT with an IP address and a port 0 to 65535: %1").arg(text));
            return false;
        }
    }
    const bool tokenGiven = parser.isSet(tokenOption);
    // The token path is taken from either source, but it is rejected when neither source gives a
    // listen address, so a lone token file is an error rather than silently ignored.
    if (tokenGiven || token) {
        options.tokenFile = tokenGiven ? parser.value(tokenOption) : token->value;
        if (!parser.isSet(httpOption) && !listen) {
            error = where(tokenGiven ? nullptr : token, QStringLiteral("http-token-file"),
                          QStringLiteral("a token file without --http"));
            return false;
        }
    }
    // When neither source asks for HTTP, http is left as the caller passed it.
    if (parser.isSet(httpOption) || listen)
        http = options;
    return true;
}

std::unique_ptr<HttpFront> start(CardHub &hub, const HttpOptions &options, OtherFronts others,
                                 const CardHub::LogSink &log, QString &error, int &exitCode)
{
    HttpFront::Options front;
    front.host = options.host;
    front.port = options.port;
    // An empty path skips reading and leaves front.token at its default. A failed read returns
    // before any HttpFront is built, with exit status 2.
    if (!options.tokenFile.isEmpty() && !HttpFront::readToken(options.tokenFile, front.token, error)) {
        exitCode = 2;
        return nullptr;
    }
    auto http = std::make_unique<HttpFront>(hub, front, log);
    // The lambdas keep these pointers, so the Modbus server and MQTT front must outlive the
    // HttpFront.
    if (const ModbusServer *modbus = others.modbus)
        http->addMetrics([modbus](PrometheusText &m) { modbusMetrics(m, *modbus); });
    if (const MqttFront *mqtt = others.mqtt) {
        http->addMetrics([mqtt](PrometheusText &m) { mqttMetrics(m, mqtt->metrics()); });
        http->addPublishLatency(QStringLiteral("mqtt"), [mqtt] { return mqtt->metrics().reportLatency; });
    }
    // A failure to start, such as an address that cannot be bound, gives exit status 1 and
    // destroys the front just built.
    if (!http->start(error)) {
        exitCode = 1;
        return nullptr;
    }
    return http;
}

} // namespace HttpSetup
