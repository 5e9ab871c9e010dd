#include "OdbcEnvironment.h"

#include "OdbcDiagnostics.h"

#include "tarndbmgr/SAException.h"

#include "OdbcApi.h"

namespace {

struct Environment {
    SQLHENV env = SQL_NULL_HENV;

    Environment()
    {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
            throw SAException(SA_Err_Connection, 0, -1,
                              SAString("odbc: the driver manager cannot allocate an environment"));
        SQLRETURN rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)), 0);
        if (!SQL_SUCCEEDED(rc)) {
            SAException e = OdbcDiagnostics::toException(
                OdbcDiagnostics::read(SQL_HANDLE_ENV, env, false), SA_Err_Connection,
                "odbc: the driver manager refuses ODBC 3");
            SQLFreeHandle(SQL_HANDLE_ENV, env);
            throw e;
        }
    }
    // Deliberately not freed: see the header.
};

} // namespace

SQLHENV OdbcEnvironment::handle()
{
    // A static that is built once, thread-safely; a constructor that throws leaves
    // it unbuilt, so the next caller tries again.
    static Environment s_environment;
    return s_environment.env;
}
