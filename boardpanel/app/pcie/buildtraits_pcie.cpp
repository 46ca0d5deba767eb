/*
 * The PCIe build's traits: its own catalogue base and pulse generator title, and the pulse
 * generator needs no firmware check.
 */
#include "boardpanel/common/buildtraits.h"

#include <QtGlobal>

const BuildTraits &buildTraits()
{
    static const BuildTraits traits = [] {
        BuildTraits pcie;
        pcie.catalogueBase = "BoardPanel_PCIE";
        pcie.pulserTitle = QT_TRANSLATE_NOOP("KELDAWidget", "Pulse Generator (up to 32 units)");
        pcie.pulserNeedsFirmware = false;
        return pcie;
    }();
    return traits;
}
