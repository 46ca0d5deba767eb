/*
 * Reads the steady clock as microseconds since its own epoch.
 */
#include "shared/recording/cardreport.h"

#include <chrono>

qint64 hostMonotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
