#ifndef TARNDBMGR_PLATFORM_ODBCENVIRONMENT_H
#define TARNDBMGR_PLATFORM_ODBCENVIRONMENT_H

#include "OdbcApi.h"

// The one ODBC environment of the process, declared for ODBC 3. It is made on
// first use, from whichever thread comes first, and kept until the process ends:
// connections of pools that are still open at exit need it to close.
namespace OdbcEnvironment {

// Throws SAException (SA_Err_Connection) when the driver manager cannot make one;
// the next call tries again.
SQLHENV handle();

} // namespace OdbcEnvironment

#endif
