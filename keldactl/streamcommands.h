#pragma once

#include "keldactl/ctloptions.h"

class StopSignals;

// watch and record. stop must have been made before the library was loaded.
// Returns nullopt if the command is neither.
std::optional<int> runStreamCommand(const CtlOptions &options, StopSignals &stop);
