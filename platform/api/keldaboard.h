#ifndef KELDABOARD_H
#define KELDABOARD_H

/* The board access library interface: the same 14 functions in KELDA_Net
 * (network), KELDA (serial) and KELDA_PCIE (PCIe). A card is named by its card
 * number comno, 0 to 15. Status results: 0 is success, anything else an error
 * code (boardErrorText in boarderrortext.h gives its text). */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELDA_BUILDING_LIBRARY)
#define KELDA_API __attribute__((visibility("default")))
#else
#define KELDA_API
#endif

/* Called on a thread of the library whenever the card reports its I/O state;
 * it must return at once. */
typedef void (*KEL_DA_CALLBACK)(void *user, unsigned int comno, unsigned int group,
                                unsigned int inputstatus, unsigned int outputstatus,
                                unsigned int inputstatus_last, unsigned int outputstatus_last,
                                unsigned int framenum);

KELDA_API int iolb_board_open(const char *address, unsigned short comno);
KELDA_API int iolb_board_close(unsigned short comno);
KELDA_API int iolb_board_isconnected(unsigned short comno);
KELDA_API int iolb_board_getboardinfo(unsigned short comno, unsigned char *firmware, unsigned char *cardType);
/* frameNo may be null: the status alone tells whether an open card answers. */
KELDA_API int iolb_board_getcurframeno(unsigned short comno, unsigned char *frameNo);
KELDA_API int iolb_board_setcallback(unsigned short comno, KEL_DA_CALLBACK callback, void *user);
KELDA_API unsigned int iolb_read_inport(unsigned short comno, unsigned short group);
KELDA_API unsigned int iolb_read_outport(unsigned short comno, unsigned short group);
KELDA_API int iolb_read_outbit(unsigned short comno, unsigned short bitno);
KELDA_API int iolb_write_outbit(unsigned short comno, unsigned short bitno, unsigned char level);
KELDA_API int iolb_write_delayOff(unsigned short comno, unsigned char secondevery, unsigned char count);
KELDA_API int iolb_board_pulser_isbusy(unsigned short comno, unsigned short port, unsigned char *busy);
KELDA_API int iolb_board_pulser_pulse(unsigned short comno, unsigned short port, unsigned char positive,
                                      unsigned short count, unsigned short timePositive,
                                      unsigned short timeNegative, unsigned short timeFirst);
KELDA_API int iolb_board_pulser_terminate(unsigned short comno, unsigned short port);

#ifdef __cplusplus
}
#endif

/* Each library file carries its four-part file version as the text
 * KELDA_FILE_VERSION_MARKER "a.b.c.d" followed by a NUL byte, so that a
 * program can read the version of the library it has loaded from the file. */
#define KELDA_FILE_VERSION_MARKER "KELDA-FILE-VERSION="

#endif
