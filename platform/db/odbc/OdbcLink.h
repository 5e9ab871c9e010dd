#ifndef TARNDBMGR_PLATFORM_ODBCLINK_H
#define TARNDBMGR_PLATFORM_ODBCLINK_H

#include "OdbcDiagnostics.h"

#include "tarndbmgr/SADefs.h"

#include "OdbcApi.h"

#include <vector>

// What a connection shares with the statements made on it. Statements may outlive
// their connection (an SACommand kept after the connection closed): they then see
// open false and leave their handle alone, since SQLDisconnect has freed it.
// Like the connection itself, used by one thread at a time.
struct OdbcLink {
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool wide = false; // the W calls and SQL_C_WCHAR data, for UTF-8 text
    bool open = true;
    bool lost = false; // a call failed because the connection is gone

    // The driver's SQL_ATTR_CONNECTION_DEAD; false where it does not offer it.
    bool driverReportsDead() const;

    // The class of a failed call's exception: SA_Err_Connection, and lost from now
    // on, when the records say so (SQLSTATE class 08) or the driver has marked the
    // connection dead; SA_Err_DBMS otherwise. Read the records first: this asks
    // the connection handle, which clears its own diagnostics.
    SAErrorClass_t classify(const std::vector<OdbcDiagnostics::Record>& records);
};

#endif
