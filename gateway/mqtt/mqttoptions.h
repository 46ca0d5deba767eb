#pragma once

#include "gateway/mqtt/mqttsettings.h"

#include <QCommandLineOption>
#include <QList>
#include <QStringList>

class IniFile;
class QCommandLineParser;

// The MQTT options of keldagw, on its command line and in its INI file's
// [mqtt] group (keys broker, id, user, password-file, cafile, cert, key,
// topic, qos, ha-discovery). The command line overrides the file.
namespace MqttOptions {

// For the program's parser.
QList<QCommandLineOption> commandLineOptions();
// "--ha-discovery" takes an optional prefix, which QCommandLineParser cannot
// parse: "--ha-discovery PREFIX" and "--ha-discovery=PREFIX" are rewritten
// into a hidden option of their own. keldagw takes no positional arguments,
// so a word after --ha-discovery that is not an option is its prefix.
QStringList prepareArguments(const QStringList &arguments);

// Each returns false with error set ("keldagw.ini:12: ..." for the file).
bool readIni(const IniFile &file, MqttSettings &settings, QString &error);
bool readCommandLine(const QCommandLineParser &parser, MqttSettings &settings, QString &error);
// Once both were read: checks what belongs together and reads the password
// file.
bool finish(MqttSettings &settings, QString &error);

// "host", "host:1883", "[::1]:1883" into host and port.
bool parseBroker(const QString &text, QString &host, int &port, QString &error);

} // namespace MqttOptions
