/*
 * Imitates the board library's iolb_ C functions for tests. Each call is appended to a shared log
 * under one mutex and answered from a script that tests set through the FakeBoard functions. A
 * per-card model of 8 groups of 32 input and output lines gives the read and write calls something
 * to act on. Scripted statuses come first from a per-function queue, then from a fixed
 * per-function value, and default to 0. Callbacks registered with iolb_board_setcallback run
 * through fireCallback, which holds a second mutex so that re-registration waits for a running
 * callback.
 */
#include "tests/boardpanel/fakelib/fakeboard.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>

#include <thread>

namespace {

// Only card numbers 0 to 15 have a model; card() returns null for any other number.
constexpr int cardCount = 16;
// Each card holds 8 words of 32 lines, so bit numbers 0 to 255 map onto the model.
constexpr int groupCount = 8;

// Model of one card number: whether it is open, its callback registration and its line words, all
// starting zeroed.
struct Card
{
    bool open = false;
    QByteArray address; // the one it was opened with
    KEL_DA_CALLBACK callback = nullptr;
    void *user = nullptr;
    unsigned int inputs[groupCount] = {};
    unsigned int outputs[groupCount] = {};
};

// Everything the fake remembers. reset() replaces the whole value, so the member initialisers here
// are the defaults each test starts from.
struct State
{
    QList<FakeBoard::Call> calls;
    // Fixed status per function name, used once that name's queue is empty; names absent here
    // answer 0.
    QHash<QByteArray, int> results;
    // Per-function statuses that result() hands out front first, one per call.
    QHash<QByteArray, QList<int>> queued;
    // iolb_board_open status keyed by exact address text. When the address has an entry it
    // replaces the status from result(), which has still consumed one queued value.
    QMap<QByteArray, int> openResults;
    int infoStatus = 0;
    unsigned char firmware = 0;
    unsigned char cardType = 0;
    int frameStatus = 0;
    unsigned char frameNo = 0;
    int busyStatus = 0;
    unsigned char busy = 0;
    // When set, iolb_read_outbit returns readOutbitResult instead of the modelled bit.
    bool readOutbitOverride = false;
    int readOutbitResult = 0;
    Card cards[cardCount];
};

// Function-local statics are created on first use, so even the first call finds a constructed
// mutex and state.
QMutex &stateMutex()
{
    static QMutex mutex;
    return mutex;
}

// Held while a callback runs, so that setcallback cannot return during one.
QMutex &callbackMutex()
{
    static QMutex mutex;
    return mutex;
}

// Every access must hold stateMutex; state() itself takes no lock.
State &state()
{
    static State s;
    return s;
}

// comno is an int here and an unsigned short in the C functions; both are bounds-checked against
// cardCount.
Card *card(int comno)
{
    return (comno >= 0 && comno < cardCount) ? &state().cards[comno] : nullptr;
}

// Caller must hold stateMutex. Callers pass pointer arguments as 0 or 1, so tests can check
// whether null was given.
void record(const char *function, QList<qlonglong> args, const QByteArray &address = QByteArray())
{
    state().calls.append({QByteArray(function), std::move(args), address});
}

// Caller must hold stateMutex. Example: after queueResults("f", {5, 0}) and setResult("f", 9),
// three calls return 5, then 0, then 9, because takeFirst consumes each queued value.
int result(const char *function)
{
    State &s = state();
    const QByteArray name(function);
    auto queued = s.queued.find(name);
    if (queued != s.queued.end() && !queued->isEmpty())
        return queued->takeFirst();
    return s.results.value(name, 0);
}

// Splits a line number into group and bit: 69 gives group 2, bit 5. Returns false from 256 upward,
// where the group would index past the arrays.
bool lineOf(int bitno, int &group, int &bit)
{
    group = bitno / 32;
    bit = bitno % 32;
    return group < groupCount;
}

} // namespace

namespace FakeBoard {

// Takes callbackMutex before stateMutex, the same order as fireCallback and
// iolb_board_setcallback. A reset therefore cannot interleave with a running callback, and the two
// locks are never taken in opposite orders.
void reset()
{
    QMutexLocker callbackLock(&callbackMutex());
    QMutexLocker lock(&stateMutex());
    // Assigning a fresh State clears calls, scripts, open flags, callbacks and line words
    // together.
    state() = State();
}

// Returns a copy, so a test can keep it while other threads record more calls.
QList<Call> calls()
{
    QMutexLocker lock(&stateMutex());
    return state().calls;
}

// Keeps only exact name matches, in call order.
QList<Call> calls(const QByteArray &function)
{
    QMutexLocker lock(&stateMutex());
    QList<Call> matching;
    for (const Call &call : qAsConst(state().calls)) {
        if (call.function == function)
            matching.append(call);
    }
    return matching;
}

// Copies the matching calls only to count them.
int callCount(const QByteArray &function)
{
    return calls(function).size();
}

QList<QByteArray> callNames()
{
    QMutexLocker lock(&stateMutex());
    QList<QByteArray> names;
    for (const Call &call : qAsConst(state().calls))
        names.append(call.function);
    return names;
}

void clearCalls()
{
    QMutexLocker lock(&stateMutex());
    state().calls.clear();
}

// Overwrites any earlier value; results still queued for the same name are handed out first.
void setResult(const QByteArray &function, int value)
{
    QMutexLocker lock(&stateMutex());
    state().results.insert(function, value);
}

void queueResults(const QByteArray &function, const QList<int> &results)
{
    QMutexLocker lock(&stateMutex());
    // Appends to any results still queued for the name, so successive calls extend the queue.
    state().queued[function].append(results);
}

void setOpenResult(const QByteArray &address, int value)
{
    QMutexLocker lock(&stateMutex());
    state().openResults.insert(address, value);
}

bool isOpen(int comno)
{
    QMutexLocker lock(&stateMutex());
    const Card *c = card(comno);
    return c && c->open;
}

void setBoardInfo(int status, unsigned char firmware, unsigned char cardType)
{
    QMutexLocker lock(&stateMutex());
    state().infoStatus = status;
    state().firmware = firmware;
    state().cardType = cardType;
}

void setFrameNo(int status, unsigned char frameNo)
{
    QMutexLocker lock(&stateMutex());
    state().frameStatus = status;
    state().frameNo = frameNo;
}

void setPulserBusy(int status, unsigned char busy)
{
    QMutexLocker lock(&stateMutex());
    state().busyStatus = status;
    state().busy = busy;
}

// Out-of-range card or group numbers are ignored without any error.
void setInputWord(int comno, int group, unsigned int word)
{
    QMutexLocker lock(&stateMutex());
    if (Card *c = card(comno); c && group >= 0 && group < groupCount)
        c->inputs[group] = word;
}

void setOutputWord(int comno, int group, unsigned int word)
{
    QMutexLocker lock(&stateMutex());
    if (Card *c = card(comno); c && group >= 0 && group < groupCount)
        c->outputs[group] = word;
}

// Returns 0 for an out-of-range card or group, the same as an all-off word.
unsigned int outputWord(int comno, int group)
{
    QMutexLocker lock(&stateMutex());
    const Card *c = card(comno);
    return (c && group >= 0 && group < groupCount) ? c->outputs[group] : 0;
}

// The override is checked before any range check, so every bit number returns this value.
void setReadOutbitResult(int value)
{
    QMutexLocker lock(&stateMutex());
    state().readOutbitOverride = true;
    state().readOutbitResult = value;
}

void clearReadOutbitResult()
{
    QMutexLocker lock(&stateMutex());
    state().readOutbitOverride = false;
}

KEL_DA_CALLBACK callback(int comno)
{
    QMutexLocker lock(&stateMutex());
    const Card *c = card(comno);
    return c ? c->callback : nullptr;
}

void *callbackUser(int comno)
{
    QMutexLocker lock(&stateMutex());
    const Card *c = card(comno);
    return c ? c->user : nullptr;
}

// The callback and user pointer are copied under stateMutex, which is released before the call.
// The callback may therefore call iolb_ functions that lock stateMutex again without deadlocking,
// while callbackMutex stays held throughout.
bool fireCallback(int comno, const Report &report)
{
    QMutexLocker callbackLock(&callbackMutex());
    KEL_DA_CALLBACK function = nullptr;
    void *user = nullptr;
    {
        QMutexLocker lock(&stateMutex());
        if (const Card *c = card(comno)) {
            function = c->callback;
            user = c->user;
        }
    }
    // Out-of-range numbers and cards without a registration both report false.
    if (!function)
        return false;
    function(user, static_cast<unsigned int>(comno), report.group, report.inputstatus, report.outputstatus,
             report.inputstatusLast, report.outputstatusLast, report.framenum);
    return true;
}

// Runs the callbacks on a separate std::thread, so the callee sees them arrive off its own thread.
// The join makes this return only after the last report, and the lambda captures reports by value.
void fireCallbacksOnThread(int comno, const QList<Report> &reports)
{
    std::thread thread([comno, reports] {
        for (const Report &report : reports)
            fireCallback(comno, report);
    });
    thread.join();
}

} // namespace FakeBoard

extern "C" {

// Holds stateMutex throughout, so checking and marking the card happen together. For a number
// already open, the same address answers 0 and any other answers 6, consuming no script and
// leaving the card unchanged.
int iolb_board_open(const char *address, unsigned short comno)
{
    QMutexLocker lock(&stateMutex());
    // A null address is recorded as empty text.
    const QByteArray text(address ? address : "");
    record("iolb_board_open", {comno}, text);
    // Like the libraries: an open number stays as it is, whatever is scripted.
    if (Card *c = card(comno); c && c->open)
        return c->address == text ? 0 : 6;
    // A queued value is consumed here even when an openResults entry then replaces it.
    int status = result("iolb_board_open");
    if (state().openResults.contains(text))
        status = state().openResults.value(text);
    if (status == 0) {
        if (Card *c = card(comno)) {
            c->open = true;
            c->address = text;
        } else {
            // A success for a number of 16 or above cannot be modelled, so it becomes status 1.
            status = 1;
        }
    }
    return status;
}

// Closing always clears the card, whatever status is scripted; the scripted value is only
// returned.
int iolb_board_close(unsigned short comno)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_close", {comno});
    if (Card *c = card(comno)) {
        c->open = false;
        c->address.clear();
    }
    return result("iolb_board_close");
}

// Returns the scripted value unchanged: 0 unless a test sets another.
int iolb_board_isconnected(unsigned short comno)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_isconnected", {comno});
    return result("iolb_board_isconnected");
}

int iolb_board_getboardinfo(unsigned short comno, unsigned char *firmware, unsigned char *cardType)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_getboardinfo", {comno, firmware != nullptr, cardType != nullptr});
    const State &s = state();
    // The outputs are written only on status 0, so on failure the caller's variables keep whatever
    // they held.
    if (s.infoStatus == 0) {
        if (firmware)
            *firmware = s.firmware;
        if (cardType)
            *cardType = s.cardType;
    }
    return s.infoStatus;
}

int iolb_board_getcurframeno(unsigned short comno, unsigned char *frameNo)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_getcurframeno", {comno, frameNo != nullptr});
    if (state().frameStatus == 0 && frameNo)
        *frameNo = state().frameNo;
    return state().frameStatus;
}

int iolb_board_setcallback(unsigned short comno, KEL_DA_CALLBACK callback, void *user)
{
    // Taking callbackMutex first makes a replacement or removal wait until any callback in
    // progress through fireCallback returns.
    QMutexLocker callbackLock(&callbackMutex());
    QMutexLocker lock(&stateMutex());
    record("iolb_board_setcallback", {comno, callback != nullptr, user != nullptr});
    // An out-of-range number is recorded and answered but registers nothing.
    if (Card *c = card(comno)) {
        c->callback = callback;
        c->user = user;
    }
    return result("iolb_board_setcallback");
}

unsigned int iolb_read_inport(unsigned short comno, unsigned short group)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_read_inport", {comno, group});
    const Card *c = card(comno);
    // group is unsigned, so only the upper bound needs checking.
    return (c && group < groupCount) ? c->inputs[group] : 0;
}

unsigned int iolb_read_outport(unsigned short comno, unsigned short group)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_read_outport", {comno, group});
    const Card *c = card(comno);
    return (c && group < groupCount) ? c->outputs[group] : 0;
}

int iolb_read_outbit(unsigned short comno, unsigned short bitno)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_read_outbit", {comno, bitno});
    if (state().readOutbitOverride)
        return state().readOutbitResult;
    int group = 0;
    int bit = 0;
    const Card *c = card(comno);
    if (!c || !lineOf(bitno, group, bit))
        return 0;
    // Returns 0 or 1 from the modelled word; for example, bit 5 of group 2 for bitno 69.
    return (c->outputs[group] >> bit) & 1u;
}

int iolb_write_outbit(unsigned short comno, unsigned short bitno, unsigned char level)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_write_outbit", {comno, bitno, level});
    // The model changes only on status 0, so a scripted failure leaves the words as they were. The
    // status is taken before the range checks, so it is consumed even for an out-of-range bit.
    const int status = result("iolb_write_outbit");
    int group = 0;
    int bit = 0;
    Card *c = card(comno);
    if (status == 0 && c && lineOf(bitno, group, bit)) {
        if (level)
            c->outputs[group] |= 1u << bit;
        else
            c->outputs[group] &= ~(1u << bit);
    }
    return status;
}

// Only logged and answered; a delayed switch-off changes no modelled line.
int iolb_write_delayOff(unsigned short comno, unsigned char secondevery, unsigned char count)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_write_delayOff", {comno, secondevery, count});
    return result("iolb_write_delayOff");
}

int iolb_board_pulser_isbusy(unsigned short comno, unsigned short port, unsigned char *busy)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_pulser_isbusy", {comno, port, busy != nullptr});
    if (state().busyStatus == 0 && busy)
        *busy = state().busy;
    return state().busyStatus;
}

// Records all six numeric arguments after comno; the pulse itself changes no modelled line.
int iolb_board_pulser_pulse(unsigned short comno, unsigned short port, unsigned char positive, unsigned short count,
                            unsigned short timePositive, unsigned short timeNegative, unsigned short timeFirst)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_pulser_pulse", {comno, port, positive, count, timePositive, timeNegative, timeFirst});
    return result("iolb_board_pulser_pulse");
}

int iolb_board_pulser_terminate(unsigned short comno, unsigned short port)
{
    QMutexLocker lock(&stateMutex());
    record("iolb_board_pulser_terminate", {comno, port});
    return result("iolb_board_pulser_terminate");
}

} // extern "C"
