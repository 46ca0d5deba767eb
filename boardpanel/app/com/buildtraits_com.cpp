/*
 * The serial build's traits, with its translation catalogues named from "BoardPanel_COM".
 */
#include "boardpanel/common/buildtraits.h"

const BuildTraits &buildTraits()
{
    // Built once, on the first call, and shared by every later caller.
    static const BuildTraits traits = [] {
        BuildTraits serial;
        serial.catalogueBase = "BoardPanel_COM";
        return serial;
    }();
    return traits;
}
