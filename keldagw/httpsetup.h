#pragma once

#include "gateway/http/httpfront.h"
#include "shared/config/inifile.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class ModbusServer;
class MqttFront;

// keldagw's web front: its options (--http, --http-token-file, the INI
// file's [http] group) and how it is started beside the other fronts.
struct HttpOptions
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 8080;
    QString tokenFile; // empty: writes need no token
};

namespace HttpSetup {

QList<QCommandLineOption> commandLineOptions();
// The keys of the [http] group.
QStringList iniKeys();
// From the command line, else from group (null when the file has none).
// Unset when neither asks for HTTP; false, with error set, for a bad value.
bool parse(const QCommandLineParser &parser, const IniFile *ini, const IniFile::Group *group,
           std::optional<HttpOptions> &http, QString &error);

// The other fronts whose figures go into /metrics (null: not served).
struct OtherFronts
{
    const ModbusServer *modbus = nullptr;
    const MqttFront *mqtt = nullptr;
};

// The front over hub. Null, with error and the exit status set, when the
// token cannot be read (2) or the address cannot be bound (1).
std::unique_ptr<HttpFront> start(CardHub &hub, const HttpOptions &options, OtherFronts others,
                                 const CardHub::LogSink &log, QString &error, int &exitCode);

} // namespace HttpSetup
