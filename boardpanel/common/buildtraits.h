#pragma once

// What the code compiled once for the three builds (settings, translation
// manager, card page) needs to know of the build it is linked into. Each build
// defines buildTraits() in its own folder: net/, com/ or pcie/.
struct BuildTraits
{
    // The catalogues beside the program are <catalogueBase>_zh_CN.qm and
    // <catalogueBase>_en_US.qm.
    const char *catalogueBase = nullptr;
    // The pulse generator box's title when the build has its own (a source
    // text in the context "KELDAWidget"); null keeps the form's title.
    const char *pulserTitle = nullptr;
    // Whether a card's firmware must be new enough for the pulse generator.
    bool pulserNeedsFirmware = true;
};

const BuildTraits &buildTraits();
