#ifndef TARNDBMGR_PLATFORM_ODBCLINK_H
#define TARNDBMGR_PLATFORM_ODBCLINK_H

#include <sql.h>

// What a connection shares with the statements made on it. Statements may outlive
// their connection (an SACommand kept after the connection closed): they then see
// open false and leave their handle alone, since SQLDisconnect has freed it.
// Like the connection itself, used by one thread at a time.
struct OdbcLink {
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool wide = false; // the W calls and SQL_C_WCHAR data, for UTF-8 text
    bool open = true;
    bool lost = false; // a call failed with SQLSTATE class 08
};

#endif
