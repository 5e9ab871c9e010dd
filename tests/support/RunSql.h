#ifndef TARN_TESTS_RUNSQL_H
#define TARN_TESTS_RUNSQL_H

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>

#include <string>

// A statement on a connection, for tests; a failure throws SAException.
inline void run(SAConnection* conn, const std::string& sql)
{
    SACommand cmd(conn, SAString(sql.c_str()));
    cmd.Execute();
}

// The first column of the first row of a query that counts, or -1 without a row.
inline long countRows(SAConnection* conn, const std::string& sql)
{
    SACommand cmd(conn, SAString(sql.c_str()));
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asLong() : -1;
}

#endif
