#pragma once

// A stand-in for the board access library in tests: the 14 iolb_ functions of
// keldaboard.h, recording every call and answering from a script. Thread-safe,
// so worker threads may call it too. Call FakeBoard::reset() between tests.

#include "platform/api/keldaboard.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace FakeBoard {

struct Call
{
    QByteArray function;   // e.g. "iolb_write_outbit"
    QList<qlonglong> args; // the numeric arguments in order (pointers as 0/1: null or not)
    QByteArray address;    // iolb_board_open only
};

struct Report
{
    unsigned int group = 0;
    unsigned int inputstatus = 0;
    unsigned int outputstatus = 0;
    unsigned int inputstatusLast = 0;
    unsigned int outputstatusLast = 0;
    unsigned int framenum = 0;
};

// Forget every call, script and card state.
void reset();

// Recorded calls, oldest first.
QList<Call> calls();
QList<Call> calls(const QByteArray &function);
int callCount(const QByteArray &function);
// Names of all recorded calls in order.
QList<QByteArray> callNames();
void clearCalls();

// Status result of a status function when nothing more specific is scripted
// (all 0 at reset). For iolb_board_isconnected the value is returned as is.
void setResult(const QByteArray &function, int result);
// Results handed out first, one per call, before falling back to setResult.
void queueResults(const QByteArray &function, const QList<int> &results);

// iolb_board_open result for one address text (overrides setResult). A number
// already open answers as the libraries do, before any script: 0 for the
// address it was opened with (left open as it is), 6 for any other.
void setOpenResult(const QByteArray &address, int result);
bool isOpen(int comno);

// iolb_board_getboardinfo: status and the two outputs (status 0, 0, 0 at reset).
void setBoardInfo(int status, unsigned char firmware, unsigned char cardType);
// iolb_board_getcurframeno: status and the output.
void setFrameNo(int status, unsigned char frameNo);
// iolb_board_pulser_isbusy: status and the busy output.
void setPulserBusy(int status, unsigned char busy);

// The card's words. iolb_read_inport returns the input word; the output lines
// are a model that a successful iolb_write_outbit changes and that
// iolb_read_outbit / iolb_read_outport report.
void setInputWord(int comno, int group, unsigned int word);
void setOutputWord(int comno, int group, unsigned int word);
unsigned int outputWord(int comno, int group);
// Overrides iolb_read_outbit's answer (e.g. an error code); cleared by reset.
void setReadOutbitResult(int result);
void clearReadOutbitResult();

KEL_DA_CALLBACK callback(int comno);
void *callbackUser(int comno);
// Calls the registered callback of comno on the calling thread; false when none.
// setcallback waits for a callback in progress, as a real library must.
bool fireCallback(int comno, const Report &report);
// Fires the reports one after another on a new thread and waits for it.
void fireCallbacksOnThread(int comno, const QList<Report> &reports);

} // namespace FakeBoard
