#ifndef TARNDBMGR_LOGINCALLBACK_H
#define TARNDBMGR_LOGINCALLBACK_H

#include <tarndbmgr/DBLoginCB.h>

// The callback that registerDBLoginCB stored, or null while none is registered.
DBLoginCB registeredLoginCallback();

#endif
