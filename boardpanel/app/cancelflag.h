#pragma once

#include <QMetaType>

#include <atomic>
#include <memory>

// The cancel request of one search flow. The GUI code, the cancel handler, the
// worker thread and the result handler share it; the last one frees it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag makeCancelFlag()
{
    return std::make_shared<std::atomic<bool>>(false);
}

Q_DECLARE_METATYPE(CancelFlag)
