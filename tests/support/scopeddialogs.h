#pragma once

#include "shared/dialogs/dialogs.h"

#include <QList>
#include <QQueue>
#include <QStringList>

#include <functional>

// Stands in for the user while it exists: records every box, answers it from
// the script (answer()) or, once that is used up, with the box's default
// button (else its first button), counts quit requests and says whether a
// system tray is there. Its destructor puts back what was there before, so a
// test never leaves a replaced box behind. Nest them in order.
class ScopedDialogs : public Dialogs::Handler
{
public:
    ScopedDialogs();
    ~ScopedDialogs() override;
    ScopedDialogs(const ScopedDialogs &) = delete;
    ScopedDialogs &operator=(const ScopedDialogs &) = delete;

    // Queues the answer to the next box that has none yet.
    void answer(QMessageBox::StandardButton button);
    int pendingAnswers() const { return answers.size(); }

    QList<Dialogs::Box> boxes() const { return shown; }
    // The boxes' texts, in order.
    QStringList texts() const;
    void clearBoxes() { shown.clear(); }
    int quitRequests() const { return quits; }
    // Called with each box as it is shown, before it is answered.
    void setObserver(std::function<void(const Dialogs::Box &box)> observer) { onShow = std::move(observer); }
    // Queues the file name the next save dialog returns; without one it is
    // cancelled (an empty name).
    void answerFileName(const QString &path) { fileNames.enqueue(path); }
    // The captions of the save dialogs asked for, in order.
    QStringList fileRequests() const { return fileCaptions; }
    // Without a tray, as on the offscreen platform, unless set.
    void setSystemTrayAvailable(bool available) { trayAvailable = available; }

    // The answer a box gets without a script.
    static QMessageBox::StandardButton defaultAnswer(const Dialogs::Box &box);

private:
    QMessageBox::StandardButton show(const Dialogs::Box &box) override;
    QString saveFileName(QWidget *parent, const QString &caption, const QString &filter) override;
    void quit() override { ++quits; }
    bool systemTrayAvailable() override { return trayAvailable; }

    Dialogs::Handler *previous;
    QList<Dialogs::Box> shown;
    QQueue<QMessageBox::StandardButton> answers;
    QQueue<QString> fileNames;
    QStringList fileCaptions;
    std::function<void(const Dialogs::Box &box)> onShow;
    int quits = 0;
    bool trayAvailable = false;
};
