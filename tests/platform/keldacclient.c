/* A plain C user of the board access library: opens a network card, switches
 * one output on, checks it and closes the card again.
 * Usage: kelda_c_client IP:port line */

#include <keldaboard.h>

#include <stdio.h>
#include <stdlib.h>

static int failed(const char *what, int status)
{
    fprintf(stderr, "%s: status %d\n", what, status);
    iolb_board_close(0);
    return 1;
}

int main(int argc, char **argv)
{
    unsigned char firmware = 0, cardType = 0;
    unsigned short line;
    int status;

    if (argc != 3) {
        fprintf(stderr, "usage: %s IP:port line\n", argv[0]);
        return 2;
    }
    line = (unsigned short)atoi(argv[2]);

    status = iolb_board_open(argv[1], 0);
    if (status != 0) {
        fprintf(stderr, "open: status %d\n", status);
        return 1;
    }
    status = iolb_board_getboardinfo(0, &firmware, &cardType);
    if (status != 0 || cardType != 7)
        return failed("getboardinfo", status);
    status = iolb_write_outbit(0, line, 1);
    if (status != 0)
        return failed("write_outbit", status);
    if (iolb_read_outbit(0, line) != 1 || !(iolb_read_outport(0, 0) & (1u << line)))
        return failed("read_outbit", -1);
    status = iolb_board_close(0);
    if (status != 0)
        return failed("close", status);
    printf("line %u switched on (firmware %u, card type %u)\n", line, firmware, cardType);
    return 0;
}
