/*
 * Runs the gateway process. It parses the options, builds the CardHub over the configured cards,
 * and sets up whichever of the Modbus, MQTT and HTTP fronts were asked for. It then blocks the
 * main thread in sigwait until SIGINT or SIGTERM arrives. Every front shares one log sink that
 * stamps events with microseconds since startup and writes them through an OutputQueue on standard
 * output. A setup failure returns before the hub is started.
 */
#include "gateway/hub/cardhub.h"
#include "gateway/hub/linkdevice.h"
#include "gateway/modbus/modbusserver.h"
#include "gateway/mqtt/mqttfront.h"
#include "keldagw/httpsetup.h"
#include "keldagw/gwoptions.h"
#include "shared/eventlog/eventlog.h"
#include "shared/eventlog/headlessprocess.h"

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // The main thread takes SIGINT and SIGTERM with sigwait.
    const sigset_t stopSignals = prepareHeadlessProcess();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldagw"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDA_VERSION));

    const GatewayParse parsed = parseGatewayOptions(QCoreApplication::arguments());
    if (!parsed.options) {
        // Exit status 0 means help or version text, which goes to standard output. Any other
        // status is an error and goes to standard error.
        std::fputs(qPrintable(parsed.message + QLatin1Char('\n')), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const GatewayOptions &options = *parsed.options;

    OutputQueue output(STDOUT_FILENO, QByteArrayLiteral("keldagw"));
    const auto start = std::chrono::steady_clock::now();
    // options refers into parsed, which lives until main returns, so capturing it by reference is
    // valid for the sink's whole life. An event 1.5 s after start is stamped 1500000.
    const CardHub::LogSink log = [&output, &options, start](const LogEvent &event) {
        if (options.log == LogFormat::None)
            return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        output.append(event.format(options.log, us.count()));
    };

    CardHub::Options hubOptions;
    hubOptions.readOnly = options.readOnly;
    CardHub hub(options.cards, &LinkDevice::create, hubOptions, log);
    // One "card" event per configured card, with k as its index.
    for (int k = 0; k < hub.cardCount(); ++k) {
        const CardInfo &info = hub.info(k);
        log(LogEvent(k, "card").add("name", info.name).add("unit", info.unit).add("address", info.location.text()));
    }

    std::unique_ptr<ModbusServer> modbus;
    if (options.modbus) {
        ModbusServer::Options modbusOptions;
        modbusOptions.host = options.modbus->host;
        modbusOptions.port = options.modbus->port;
        modbusOptions.allow = options.modbus->allow;
        modbus = std::make_unique<ModbusServer>(hub, modbusOptions, log);
        QString error;
        if (!modbus->listen(error)) {
            std::fprintf(stderr, "keldagw: %s\n", qPrintable(error));
            return 1;
        }
        // Told even without a log: with port 0 it is the only way to learn the port.
        const LogEvent listening = LogEvent("listen")
                                       .add("front", QStringLiteral("modbus"))
                                       .add("address", modbusOptions.host)
                                       .add("port", modbus->port());
        // With no log format the sink would discard this event, so it is written directly as text
        // with time 0.
        if (options.log == LogFormat::None)
            output.append(listening.format(LogFormat::Text, 0));
        log(listening);
    }

    std::unique_ptr<MqttFront> mqtt;
    if (options.mqtt.enabled()) {
        mqtt = std::make_unique<MqttFront>(hub, options.mqtt, log);
        QString error;
        if (!mqtt->start(error)) {
            std::fprintf(stderr, "keldagw: --mqtt: %s\n", qPrintable(error));
            return 2;
        }
    }

    std::unique_ptr<HttpFront> http;
    if (options.http) {
        QString error;
        int exitCode = 0;
        // A pointer is null for a front that is not configured, which keeps that front out of
        // /metrics. Those fronts are declared before http, so they are destroyed after it and its
        // callbacks never see a dangling pointer.
        http = HttpSetup::start(hub, *options.http, {modbus.get(), mqtt.get()}, log, error, exitCode);
        if (!http) {
            std::fprintf(stderr, "keldagw: %s\n", qPrintable(error));
            return exitCode;
        }
    }

    // The hub and Modbus serving start only after every front has been set up, so an exit above
    // never leaves them running.
    hub.start();
    if (modbus)
        modbus->start();
    log(LogEvent("ready").add("cards", hub.cardCount()).add("read_only", options.readOnly ? 1 : 0));

    int signal = 0;
    // sigwait returns nonzero on failure, and the loop retries until a signal is actually taken.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    log(LogEvent("stop").add("signal", signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM")));
    // The fronts first: a client's write in progress still reaches its card.
    if (modbus)
        modbus->stop();
    if (mqtt)
        mqtt->stop();
    if (http)
        http->stop();
    hub.stop();
    return 0;
}
