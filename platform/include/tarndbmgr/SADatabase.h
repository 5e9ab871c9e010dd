#ifndef TARNDBMGR_SADATABASE_H
#define TARNDBMGR_SADATABASE_H

// The database access layer: connections, data sources, commands and errors.

#include "SACommand.h"
#include "SAConnection.h"
#include "SADataSource.h"
#include "SADefs.h"
#include "SAException.h"
#include "SAGlobalEnv.h"
#include "SAPooledConnection.h"
#include "SAString.h"

#endif
