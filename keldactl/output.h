#pragma once

#include <QByteArray>
#include <QString>

// Standard output of every command, checked: a command whose output was lost
// (a full disk, /dev/full) fails instead of ending as if all had been said.
// Everything goes through stdio, so that finish() covers text written by
// other means (help, version) too.
namespace StdOut {

// Buffers bytes for standard output. False once anything written so far
// was lost.
bool write(const QByteArray &bytes);
bool line(const QString &text);
// Hands what is buffered to the system. False once anything was lost.
bool flush();
// The exit status once standard output is flushed: if anything was lost,
// says so on standard error, and success becomes Exit::Failure.
int finish(int status);

} // namespace StdOut
