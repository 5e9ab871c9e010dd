#ifndef TARNDBMGR_SADEFS_H
#define TARNDBMGR_SADEFS_H

// Plain numbers of the database access layer. They are ints so that the values
// callers pass as literals (client 3, option 15, auto-commit 1, command type 0)
// compile as written.

typedef int SAClient_t;
const SAClient_t SA_Client_NotSpecified = 0;
const SAClient_t SA_Client_Oracle = 2;
const SAClient_t SA_Client_SQLServer = 3;
const SAClient_t SA_Client_DB2 = 6;
const SAClient_t SA_Client_PostgreSQL = 10;
const SAClient_t SA_Client_Sybase = 11;
const SAClient_t SA_Client_SQLite = 12;

typedef int SAErrorClass_t;
const SAErrorClass_t SA_Err_None = 0;
const SAErrorClass_t SA_Err_User = 1;       // raised by the caller through throwUserException
const SAErrorClass_t SA_Err_Library = 2;    // misuse of this layer, or no backend for a client
const SAErrorClass_t SA_Err_Connection = 3; // could not connect, or the connection broke
const SAErrorClass_t SA_Err_DBMS = 4;       // the server rejected a statement

typedef int SAAutoCommit_t;
const SAAutoCommit_t SA_AutoCommitOff = 0;
const SAAutoCommit_t SA_AutoCommitOn = 1;

typedef int SAOption_t;
// "1": BeginTrans on a connection whose transaction is still open fails (SQLSTATE
// 25001) and leaves that transaction and its work as they are, on every backend.
// Handles set it before every begin: a nested begin must never end the caller's
// own work. A transaction left open by an earlier borrower is rolled back when
// its handle comes back, not here.
const SAOption_t SA_Opt_RefuseNestedBegin = 15;

typedef int SACommandType_t;
const SACommandType_t SA_CmdUnknown = 0; // the text is a statement, run as it stands
const SACommandType_t SA_CmdSQLStmt = 1;

#endif
