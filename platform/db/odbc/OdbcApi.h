#ifndef TARNDBMGR_ODBC_ODBCAPI_H
#define TARNDBMGR_ODBC_ODBCAPI_H

// The ODBC headers. Windows' declare nothing of their own types until
// <windows.h> is in, and that must follow <winsock2.h>, which ACE includes too.
#if defined(_WIN32)
#  include <winsock2.h>
#  include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#endif
