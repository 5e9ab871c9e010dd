#ifndef TARNDBMGR_PLATFORM_BUILTINDRIVERS_H
#define TARNDBMGR_PLATFORM_BUILTINDRIVERS_H

#include "tarndbmgr/SADriver.h"

#include <memory>

// The backends built into the layer; each is defined in its own folder.
std::shared_ptr<SADriver> makeSQLiteDriver();
std::shared_ptr<SADriver> makePostgresDriver();
// Serves Oracle, SQL Server, DB2 and Sybase through their ODBC drivers.
std::shared_ptr<SADriver> makeOdbcDriver();

#endif
