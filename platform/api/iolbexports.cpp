// The exported iolb_ functions, compiled into each board access library.

#include "platform/api/boardtable.h"
#include "platform/api/cardkind.h"
#include "platform/core/boardstatus.h"
#include "platform/core/cardlink.h"
#include "platform/core/cardtable.h"

#include <keldaboard.h>

// The file version, readable from the library file itself.
extern "C" __attribute__((used, visibility("hidden")))
const char keldaFileVersion[] = KELDA_FILE_VERSION_MARKER KELDA_LIBRARY_VERSION;

// The exported reads and writes carry one group per 32-bit word, so CardKind's mapping of line L
// to bit L % 32 of group L / 32 must match the link's own group size.
static_assert(CardKind::LinesPerGroup == int(CardLink::LinesPerGroup), "a group's word holds the card's group");

extern "C" {

// Each export below looks the card up by comno in boardTable(); when there is none, the exports
// that return a status pass back the status card() left.
int iolb_board_open(const char *address, unsigned short comno)
{
    return boardTable().open(address, comno);
}

int iolb_board_close(unsigned short comno)
{
    return boardTable().close(comno);
}

// Answers 1 or 0 rather than a status, so an unknown comno reads as not connected.
int iolb_board_isconnected(unsigned short comno)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card && card->isConnected() ? 1 : 0;
}

// Both outputs are the link's fixed firmware and type values, the same for every open card; either
// pointer may be null to skip it.
int iolb_board_getboardinfo(unsigned short comno, unsigned char *firmware, unsigned char *cardType)
{
    int status;
    if (!boardTable().card(comno, status))
        return status;
    if (firmware)
        *firmware = CardLink::FirmwareVersion;
    if (cardType)
        *cardType = CardLink::CardTypeCode;
    return StatusOk;
}

int iolb_board_getcurframeno(unsigned short comno, unsigned char *frameNo)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->currentFrameNo(frameNo) : status;
}

int iolb_board_setcallback(unsigned short comno, KEL_DA_CALLBACK callback, void *user)
{
    int status;
    const auto card = boardTable().card(comno, status);
    if (!card)
        return status;
    card->setCallback(callback, user);
    return StatusOk;
}

// Returns the word itself, so with no card the status is dropped and the word reads as 0.
unsigned int iolb_read_inport(unsigned short comno, unsigned short group)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->inputWord(group) : 0;
}

unsigned int iolb_read_outport(unsigned short comno, unsigned short group)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->outputWord(group) : 0;
}

// As with the word reads, a missing card gives 0 rather than a status.
int iolb_read_outbit(unsigned short comno, unsigned short bitno)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->outputBit(bitno) : 0;
}

// Any nonzero level turns the line on.
int iolb_write_outbit(unsigned short comno, unsigned short bitno, unsigned char level)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->writeBit(bitno, level != 0) : status;
}

int iolb_write_delayOff(unsigned short comno, unsigned char secondevery, unsigned char count)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->delayOff(secondevery, count) : status;
}

int iolb_board_pulser_isbusy(unsigned short comno, unsigned short port, unsigned char *busy)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->pulserBusy(port, busy) : status;
}

// positive is narrowed to a bool the same way; the count and the three times go to the link
// unchanged.
int iolb_board_pulser_pulse(unsigned short comno, unsigned short port, unsigned char positive,
                            unsigned short count, unsigned short timePositive, unsigned short timeNegative,
                            unsigned short timeFirst)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->pulse(port, positive != 0, count, timePositive, timeNegative, timeFirst) : status;
}

int iolb_board_pulser_terminate(unsigned short comno, unsigned short port)
{
    int status;
    const auto card = boardTable().card(comno, status);
    return card ? card->terminatePulser(port) : status;
}

} // extern "C"
