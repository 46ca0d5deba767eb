#pragma once

#include <QString>

#include <functional>

// Every error box of the board panel goes through here, so tests can replace
// the modal dialog with a recorder.
using CriticalBoxHandler = std::function<void(const QString &title, const QString &text)>;

// A critical box without parent window, with one OK button (or the installed handler).
void showCriticalBox(const QString &title, const QString &text);

// Installs a handler in place of the dialog; an empty handler restores the
// dialog. Returns the previous handler.
CriticalBoxHandler setCriticalBoxHandler(CriticalBoxHandler handler);
