#pragma once

#include "shared/eventlog/eventlog.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <optional>

// What keldasim serves: its command line and, optionally, the cards' INI file.
struct CardConfig
{
    quint16 port = 0;
    QString mac;
    QString ip;
    QString mask;
    QString gateway;
    std::uint32_t inputs = 0;
};

struct SimOptions
{
    static constexpr int MaxCards = 256;
    static constexpr quint16 DefaultPort = 8088;

    QString listen = QStringLiteral("127.0.0.1");
    bool discovery = false;
    bool control = false;
    LogFormat log = LogFormat::Text;
    QVector<CardConfig> cards;
};

// Outcome of reading the command line: options to run with, or a text for
// standard output (help, version) or an error for standard error, and the
// exit status that goes with it.
struct ParseResult
{
    std::optional<SimOptions> options;
    QString message;
    int exitCode = 0;
};

ParseResult parseOptions(const QStringList &arguments);

// "0x1F" or "31"; nullopt for anything else or a value beyond 32 bits.
std::optional<std::uint32_t> parseWord(const QString &text);
