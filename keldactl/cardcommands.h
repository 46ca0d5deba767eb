#pragma once

#include "keldactl/ctloptions.h"

// info, read, write, delay-off, pulse, pulse-stop and pulse-busy. Returns
// the exit status; nullopt if the command is not one of them.
std::optional<int> runCardCommand(const CtlOptions &options);
