/*
 * Registers the compiled-in image resources, and does so only once.
 */
#include "boardsim/ui/boardsimimages.h"

#include <QtGlobal>

#include <mutex>

void initBoardSimImages()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(boardsim_ui_images); });
}
