#pragma once

#include <QString>

#include <functional>

// The main window's message boxes go through here, so tests can record them
// instead of waiting on a modal dialog.
enum class MessageBoxKind { Information, Critical };

using MessageBoxHandler = std::function<void(MessageBoxKind kind, const QString &title, const QString &text)>;

// A box without parent window with one OK button (or the installed handler).
void showMessageBox(MessageBoxKind kind, const QString &title, const QString &text);

// Installs a handler in place of the dialog; an empty handler restores the
// dialog. Returns the previous handler.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);
