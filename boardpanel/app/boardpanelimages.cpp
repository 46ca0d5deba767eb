#include "boardpanel/app/boardpanelimages.h"

#include <QtGlobal>

// The resource name comes from the build system (one per build library); the
// extra macro level expands it before Q_INIT_RESOURCE pastes it.
#define BOARDPANEL_INIT_RESOURCE(name) Q_INIT_RESOURCE(name)

void initBoardPanelImages()
{
    BOARDPANEL_INIT_RESOURCE(BOARDPANEL_IMAGES_RESOURCE);
}
