/*
 * The network build's traits: only the catalogue base is set, and every other field keeps its
 * default.
 */
#include "boardpanel/common/buildtraits.h"

const BuildTraits &buildTraits()
{
    static const BuildTraits traits = [] {
        BuildTraits network;
        network.catalogueBase = "BoardPanel_Net";
        return network;
    }();
    return traits;
}
