#ifndef TARNDBMGR_TARNDBCOMMON_H
#define TARNDBMGR_TARNDBCOMMON_H

#include <tarndbmgr/SADefs.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnExport.h>

#include <string>

// The client type for a database type name ("sqlserver", "sybase", "sybase15",
// "db2", "oracle", "postgres", "sqlite"; letter case ignored); 0 for any other name.
TARNDBMGR_API SAClient_t GetDBType(const std::string& name);

// The text of an exception and of all its nested exceptions, two lines each.
TARNDBMGR_API std::string DBExeptionToStr(SAException& e);

#endif
