/*
 * Turns the MQTT settings of the command line and of the INI file's [mqtt] group into one
 * MqttSettings, checking each value as it is read. Both sources go through the same apply(), so a
 * key is checked alike wherever it comes from, and a value applied later overwrites one applied
 * earlier: with the file read first, the command line wins. finish() then checks what belongs
 * together, tests that the named TLS files are readable and loads the password. prepareArguments
 * must rewrite the raw arguments before QCommandLineParser sees them, because the optional prefix
 * of --ha-discovery reaches the parser only as a hidden option of its own.
 */
#include "gateway/mqtt/mqttoptions.h"

#include "gateway/mqtt/mqtttopics.h"
#include "shared/config/inifile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

namespace MqttOptions {

namespace {

const QString discoveryOption = QStringLiteral("ha-discovery");
const QString discoveryPrefixOption = QStringLiteral("ha-discovery-prefix");
// Upper bound on the password file's size; finish() reads one byte past it to tell a file that is
// too long.
constexpr int MaxPasswordBytes = 4096;

// One setting as either source gives it, so both are checked alike: name is
// "--qos" or "keldagw.ini:7: qos".
bool apply(const QString &key, const QString &value, const QString &name, MqttSettings &s, QString &error)
{
    const auto fail = [&](const QString &text) {
        error = name + QStringLiteral(": ") + text;
        return false;
    };
    if (key == QLatin1String("broker")) {
        QString problem;
        if (!parseBroker(value, s.host, s.port, problem))
            return fail(problem);
    } else if (key == QLatin1String("id")) {
        // The limit counts UTF-8 bytes, not characters, since an MQTT string carries a 16-bit byte
        // length.
        if (value.isEmpty() || value.toUtf8().size() > 65535)
            return fail(QStringLiteral("must be 1 to 65535 bytes"));
        s.clientId = value;
    } else if (key == QLatin1String("user")) {
        if (value.isEmpty())
            return fail(QStringLiteral("must not be empty"));
        s.user = value;
    } else if (key == QLatin1String("password-file")) {
        s.passwordFile = value;
    } else if (key == QLatin1String("cafile")) {
        s.caFile = value;
    } else if (key == QLatin1String("cert")) {
        s.certFile = value;
    } else if (key == QLatin1String("key")) {
        s.keyFile = value;
    } else if (key == QLatin1String("topic")) {
        const QString problem = MqttTopics::checkBase(value);
        if (!problem.isEmpty())
            return fail(QStringLiteral("%1: %2").arg(value, problem));
        s.topic = value;
    } else if (key == QLatin1String("qos")) {
        // Compared as text, so only exactly "0" or "1" pass; "01" or " 1" are refused before toInt
        // ever runs.
        if (value != QLatin1String("0") && value != QLatin1String("1"))
            return fail(QStringLiteral("must be 0 or 1, not %1").arg(value));
        s.qos = value.toInt();
    } else if (key == discoveryPrefixOption) {
        const QString problem = MqttTopics::checkBase(value);
        if (!problem.isEmpty())
            return fail(QStringLiteral("%1: %2").arg(value, problem));
        s.discovery = true;
        s.discoveryPrefix = value;
    }
    // Keys not listed fall through unchanged: readIni refuses unknown keys before calling here,
    // and readCommandLine passes only keys from its own table.
    return true;
}

bool readable(const QString &path, const QString &what, QString &error)
{
    // An empty path means the file was not asked for, so there is nothing to check.
    if (path.isEmpty() || QFileInfo(path).isReadable())
        return true;
    error = QStringLiteral("%1: cannot read %2").arg(what, path);
    return false;
}

} // namespace

QList<QCommandLineOption> commandLineOptions()
{
    // Reached only through prepareArguments, which rewrites "--ha-discovery PREFIX" into this
    // option; it is hidden from --help, where only --ha-discovery is shown.
    QCommandLineOption prefix(discoveryPrefixOption, QStringLiteral("The discovery prefix."), QStringLiteral("PREFIX"));
    prefix.setFlags(QCommandLineOption::HiddenFromHelp);
    return {
        QCommandLineOption(QStringLiteral("mqtt"),
                           QStringLiteral("Publish to this MQTT broker (port 1883 by default; a TLS listener is "
                                          "usually on 8883)."),
                           QStringLiteral("HOST[:PORT]")),
        QCommandLineOption(QStringLiteral("mqtt-id"), QStringLiteral("MQTT client id (default keldagw-<host name>)."),
                           QStringLiteral("ID")),
        QCommandLineOption(QStringLiteral("mqtt-user"), QStringLiteral("MQTT user name."), QStringLiteral("USER")),
        QCommandLineOption(QStringLiteral("mqtt-password-file"),
                           QStringLiteral("File whose first line is the MQTT password (never on the command line)."),
                           QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("mqtt-cafile"),
                           QStringLiteral("TLS to the broker: its certificate and host name are checked against this "
                                          "CA."),
                           QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("mqtt-cert"), QStringLiteral("TLS client certificate (with --mqtt-key)."),
                           QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("mqtt-key"), QStringLiteral("TLS client key."), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("topic"), QStringLiteral("MQTT topic prefix (default kelda)."),
                           QStringLiteral("BASE")),
        QCommandLineOption(QStringLiteral("qos"), QStringLiteral("MQTT QoS of reports and states, 0 or 1 (default 1)."),
                           QStringLiteral("0|1")),
        QCommandLineOption(discoveryOption,
                           QStringLiteral("Home Assistant MQTT discovery; --ha-discovery PREFIX sets the discovery "
                                          "prefix (default homeassistant).")),
        prefix,
    };
}

QStringList prepareArguments(const QStringList &arguments)
{
    QStringList out;
    const QString flag = QStringLiteral("--") + discoveryOption;
    // Index 0 is the program name and is copied as is. Example: "--ha-discovery=ha" becomes
    // "--ha-discovery" "--ha-discovery-prefix=ha"; "--ha-discovery ha --qos 1" gives the same and
    // skips "ha"; "--ha-discovery --qos 1" stays unchanged because the next word starts with '-'.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (i > 0 && a.startsWith(flag + QLatin1Char('='))) {
            out << flag << QStringLiteral("--%1=%2").arg(discoveryPrefixOption, a.mid(flag.size() + 1));
        } else if (i > 0 && a == flag && i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1Char('-'))) {
            out << flag << QStringLiteral("--%1=%2").arg(discoveryPrefixOption, arguments[i + 1]);
            ++i;
        } else {
            out << a;
        }
    }
    return out;
}

bool readIni(const IniFile &file, MqttSettings &settings, QString &error)
{
    const IniFile::Group *group = file.group(QStringLiteral("mqtt"));
    // Without an [mqtt] group the settings keep whatever they already held.
    if (!group)
        return true;
    const QStringList known = {QStringLiteral("broker"), QStringLiteral("id"), QStringLiteral("user"),
                               QStringLiteral("password-file"), QStringLiteral("cafile"), QStringLiteral("cert"),
                               QStringLiteral("key"), QStringLiteral("topic"), QStringLiteral("qos"),
                               discoveryOption};
    // Unknown keys are refused before any value is applied, so a misspelt key leaves the settings
    // untouched by this call.
    error = file.unknownKey(*group, known);
    if (!error.isEmpty())
        return false;
    for (const IniFile::Entry &entry : group->entries) {
        // The location label that apply() puts in front of any error for this entry.
        const QString name = file.at(entry.line, entry.key);
        // ha-discovery takes a yes/no word in any case; any other value is taken as the discovery
        // prefix and checked as one, which also turns discovery on. Example: "OFF" disables it,
        // "myprefix" enables it with that prefix.
        if (entry.key == discoveryOption) {
            const QString v = entry.value.toLower();
            if (v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on")) {
                settings.discovery = true;
            } else if (v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("off")) {
                settings.discovery = false;
            } else if (!apply(discoveryPrefixOption, entry.value, name, settings, error)) {
                return false;
            }
        } else if (!apply(entry.key, entry.value, name, settings, error)) {
            return false;
        }
    }
    return true;
}

bool readCommandLine(const QCommandLineParser &parser, MqttSettings &settings, QString &error)
{
    // Maps each option to the key apply() understands; the hidden prefix option keeps its own name
    // as its key.
    const QList<QPair<QString, QString>> keys = {
        {QStringLiteral("mqtt"), QStringLiteral("broker")},
        {QStringLiteral("mqtt-id"), QStringLiteral("id")},
        {QStringLiteral("mqtt-user"), QStringLiteral("user")},
        {QStringLiteral("mqtt-password-file"), QStringLiteral("password-file")},
        {QStringLiteral("mqtt-cafile"), QStringLiteral("cafile")},
        {QStringLiteral("mqtt-cert"), QStringLiteral("cert")},
        {QStringLiteral("mqtt-key"), QStringLiteral("key")},
        {QStringLiteral("topic"), QStringLiteral("topic")},
        {QStringLiteral("qos"), QStringLiteral("qos")},
        {discoveryPrefixOption, discoveryPrefixOption},
    };
    QString without;
    for (const auto &[option, key] : keys) {
        if (!parser.isSet(option))
            continue;
        if (!apply(key, parser.value(option), QStringLiteral("--") + option, settings, error))
            return false;
        // without keeps the first option given other than --mqtt, so the error below names it.
        // Example: "--qos 0" alone leads to "--qos needs --mqtt ...".
        if (option != QLatin1String("mqtt") && without.isEmpty())
            without = option;
    }
    if (parser.isSet(discoveryOption)) {
        settings.discovery = true;
        if (without.isEmpty())
            without = discoveryOption;
    }
    // The settings are tested, not the options, so a broker that the INI file already set
    // satisfies this as well.
    if (!without.isEmpty() && !settings.enabled()) {
        error = QStringLiteral("--%1 needs --mqtt (or broker in the INI file's [mqtt] group)").arg(without);
        return false;
    }
    return true;
}

bool finish(MqttSettings &settings, QString &error)
{
    // With MQTT off, no combination is checked and no file is read.
    if (!settings.enabled())
        return true;
    // Checked in this order; only the first failing combination is reported.
    if (!settings.passwordFile.isEmpty() && settings.user.isEmpty()) {
        error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
        return false;
    }
    if (settings.certFile.isEmpty() != settings.keyFile.isEmpty()) {
        error = QStringLiteral("--mqtt-cert and --mqtt-key go together");
        return false;
    }
    if (!settings.certFile.isEmpty() && settings.caFile.isEmpty()) {
        error = QStringLiteral("--mqtt-cert needs --mqtt-cafile");
        return false;
    }
    // readable() passes empty paths, so only files that were named are tested, and the first
    // unreadable one is reported.
    if (!readable(settings.caFile, QStringLiteral("--mqtt-cafile"), error)
        || !readable(settings.certFile, QStringLiteral("--mqtt-cert"), error)
        || !readable(settings.keyFile, QStringLiteral("--mqtt-key"), error))
        return false;
    if (!settings.passwordFile.isEmpty()) {
        QFile file(settings.passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("--mqtt-password-file: cannot read %1: %2").arg(settings.passwordFile, file.errorString());
            return false;
        }
        // Reading MaxPasswordBytes + 1 bytes detects an oversized file without loading all of it:
        // 4097 bytes read means too long.
        const QByteArray text = file.read(MaxPasswordBytes + 1);
        if (text.size() > MaxPasswordBytes) {
            error = QStringLiteral("--mqtt-password-file: %1 is longer than %2 bytes").arg(settings.passwordFile).arg(MaxPasswordBytes);
            return false;
        }
        // Only the first line counts, and a trailing CR is chopped for CRLF files. Example:
        // "secret\r\nrest" gives "secret"; a file starting with a newline gives an empty password
        // and is refused.
        const int end = text.indexOf('\n');
        QByteArray password = end < 0 ? text : text.left(end);
        if (password.endsWith('\r'))
            password.chop(1);
        if (password.isEmpty()) {
            error = QStringLiteral("--mqtt-password-file: %1 has no password on its first line").arg(settings.passwordFile);
            return false;
        }
        settings.password = password;
    }
    return true;
}

bool parseBroker(const QString &text, QString &host, int &port, QString &error)
{
    // h defaults to the whole text, so "broker" with no colon keeps the default port because
    // portText stays null.
    QString h = text;
    QString portText;
    // Bracketed form: "[::1]:1883" gives h "::1" and portText "1883"; "[::1]" gives no port;
    // anything after ']' other than ":PORT" is refused.
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0) {
            error = QStringLiteral("no ] after the IPv6 address: %1").arg(text);
            return false;
        }
        h = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                error = QStringLiteral("not HOST[:PORT]: %1").arg(text);
                return false;
            }
            portText = rest.mid(1);
        }
        if (QHostAddress(h).protocol() != QAbstractSocket::IPv6Protocol) {
            error = QStringLiteral("not an IPv6 address in brackets: %1").arg(text);
            return false;
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        h = text.section(QLatin1Char(':'), 0, 0);
        portText = text.section(QLatin1Char(':'), 1);
    } else if (text.count(QLatin1Char(':')) > 1) {
        error = QStringLiteral("an IPv6 address goes in brackets, [::1]:1883: %1").arg(text);
        return false;
    }
    // Catches "" and ":1883", whose host part is empty, and any name with a space.
    if (h.isEmpty() || h.contains(QLatin1Char(' '))) {
        error = QStringLiteral("no host name: %1").arg(text);
        return false;
    }
    int p = MqttSettings::DefaultPort;
    // Null, not empty, marks "no port given": "broker:" yields an empty, non-null portText that
    // then fails the number check.
    if (!portText.isNull()) {
        bool ok = false;
        p = portText.toInt(&ok);
        // A leading '+' is refused on its own, so "+1883" fails whatever toInt makes of it; "0"
        // and "65536" fail the range.
        if (!ok || p < 1 || p > 65535 || portText.startsWith(QLatin1Char('+'))) {
            error = QStringLiteral("the port must be 1 to 65535, not %1").arg(portText);
            return false;
        }
    }
    // host and port are written only on success, so a failed parse leaves the caller's values as
    // they were.
    host = h;
    port = p;
    return true;
}

} // namespace MqttOptions
