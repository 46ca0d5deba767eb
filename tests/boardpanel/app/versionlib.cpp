// Stands in for a board access library of a known file version in the title test.
#include "platform/api/keldaboard.h"

extern "C" __attribute__((visibility("default"), used)) const char keldaTestFileVersion[] =
    KELDA_FILE_VERSION_MARKER TEST_LIBRARY_VERSION;
