#include "app/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be called from the global namespace.
static void registerResourceCollection()
{
    Q_INIT_RESOURCE(resources);
}

void initResources()
{
    registerResourceCollection();
}
