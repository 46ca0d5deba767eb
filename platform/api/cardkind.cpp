/*
 * Maps card type codes to their names and line counts through a fixed table searched in order;
 * some codes share a name, such as 2 and 248 for 5In4Out.
 */
#include "platform/api/cardkind.h"

namespace {

const CardKind cardKinds[] = {
    {1, "4In4Out", 4, 4},
    {2, "5In4Out", 5, 4},
    {248, "5In4Out", 5, 4},
    {3, "5In5Out", 5, 5},
    {4, "5In6Out", 5, 6},
    {5, "8In8Out", 8, 8},
    {6, "31In28Out", 31, 28},
    {7, "32In32Out", 32, 32},
    {254, "32In32Out", 32, 32},
    {8, "16In16Out", 16, 16},
    {164, "ADC4In6Out", 4, 6},
    {241, "32In28Out", 32, 28},
    {255, "I/O_MAXADC", 160, 160},
};

} // namespace

const CardKind *findCardKind(int code)
{
    for (const CardKind &kind : cardKinds) {
        if (kind.code == code)
            return &kind;
    }
    return nullptr;
}
