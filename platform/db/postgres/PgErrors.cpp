#include "PgErrors.h"

namespace pgbackend {

std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    const std::size_t end = s.find_last_not_of(" \t\r\n");
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

bool succeeded(const PGresult* res)
{
    if (res == nullptr)
        return false;
    switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
        return true;
    default:
        return false;
    }
}

void throwStatementError(PGconn* conn, const PGresult* res)
{
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const bool broken = PQstatus(conn) != CONNECTION_OK;
    std::string text = primary ? trimmed(primary) : trimmed(PQerrorMessage(conn));
    if (text.empty())
        text = "postgres: the statement failed";
    // A statement that broke the connection (a terminated backend, a server gone)
    // is a connection failure whatever the server said last.
    const SAErrorClass_t errClass = broken ? SA_Err_Connection : SA_Err_DBMS;
    throw SAException(errClass, 0, -1, SAString(text), SAString(state ? state : ""));
}

} // namespace pgbackend
