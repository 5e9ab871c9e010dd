#include "OdbcLink.h"

#include "OdbcApi.h"

bool OdbcLink::driverReportsDead() const
{
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)))
        return false;
    return dead == SQL_CD_TRUE;
}

SAErrorClass_t OdbcLink::classify(const std::vector<OdbcDiagnostics::Record>& records)
{
    // psqlODBC reports a backend ended by the server as HY000 "The connection has
    // been lost", and marks the connection dead.
    if (OdbcDiagnostics::connectionLost(records) || driverReportsDead())
        lost = true;
    return lost ? SA_Err_Connection : SA_Err_DBMS;
}
