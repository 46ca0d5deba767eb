#pragma once

#include "keldactl/ctloptions.h"

// scan and the set commands, with the same discovery client as Lanvist.
// Returns nullopt if the command is none of them.
std::optional<int> runDiscoveryCommand(const CtlOptions &options);
