#include "OdbcConnection.h"

#include "OdbcConnectionString.h"
#include "OdbcDiagnostics.h"
#include "OdbcEnvironment.h"
#include "OdbcStatement.h"
#include "OdbcText.h"

#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"

#include "OdbcApi.h"

#include <string>

std::unique_ptr<OdbcConnection> OdbcConnection::open(const SAConnectParams& params)
{
    SQLHENV env = OdbcEnvironment::handle();
    auto link = std::make_shared<OdbcLink>();
    link->wide = params.utf8;
    link->open = false;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &link->dbc))) {
        link->dbc = SQL_NULL_HDBC;
        throw OdbcDiagnostics::toException(OdbcDiagnostics::read(SQL_HANDLE_ENV, env, false), SA_Err_Connection,
                                           "odbc: cannot allocate a connection handle");
    }
    // Owns the handle from here: frees it on every way out below.
    auto conn = std::make_unique<OdbcConnection>(link);

    // Without a "TIMEOUT" the default one, so that a silent server cannot hold the
    // caller for ever. A driver without a login time-out connects without one;
    // not worth failing for.
    SQLSetConnectAttr(link->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(params.connectTimeoutSeconds())), 0);

    SQLRETURN rc;
    {
        OdbcConnectionString cs(params);
        if (params.utf8) {
            OdbcText::WideString wide = OdbcText::toWide(cs.text());
            rc = SQLDriverConnectW(link->dbc, nullptr, &wide[0], SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            TarnCompat::secureFill(&wide[0], wide.size() * sizeof(SQLWCHAR));
        } else {
            rc = SQLDriverConnect(link->dbc, nullptr,
                                  reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.text().c_str())), SQL_NTS,
                                  nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        }
    }
    if (!SQL_SUCCEEDED(rc))
        throw OdbcDiagnostics::toException(OdbcDiagnostics::read(SQL_HANDLE_DBC, link->dbc, link->wide),
                                           SA_Err_Connection, "odbc: SQLDriverConnect failed without diagnostics");
    link->open = true;
    return conn;
}

OdbcConnection::OdbcConnection(std::shared_ptr<OdbcLink> link) : m_pLink(std::move(link)), m_InTransaction(false) {}

OdbcConnection::~OdbcConnection()
{
    if (m_pLink->open) {
        // Drivers refuse to disconnect inside a transaction; what was left open goes.
        if (m_InTransaction)
            SQLEndTran(SQL_HANDLE_DBC, m_pLink->dbc, SQL_ROLLBACK);
        SQLDisconnect(m_pLink->dbc);
        m_pLink->open = false;
    }
    if (m_pLink->dbc != SQL_NULL_HDBC)
        SQLFreeHandle(SQL_HANDLE_DBC, m_pLink->dbc);
    m_pLink->dbc = SQL_NULL_HDBC;
}

bool OdbcConnection::isAlive()
{
    return m_pLink->open && !m_pLink->lost && !m_pLink->driverReportsDead();
}

void OdbcConnection::begin()
{
    if (m_InTransaction)
        return; // already in manual-commit mode: the open transaction goes on
    setAutoCommit(false, "begin");
    m_InTransaction = true;
}

void OdbcConnection::commit()
{
    endTransaction(SQL_COMMIT, "commit");
}

void OdbcConnection::rollback()
{
    endTransaction(SQL_ROLLBACK, "rollback");
}

void OdbcConnection::endTransaction(SQLSMALLINT completion, const char* operation)
{
    // On failure the connection stays in manual-commit mode: switching auto-commit
    // on would commit whatever the failed call left behind.
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_pLink->dbc, completion)))
        fail(operation);
    setAutoCommit(true, operation);
    m_InTransaction = false;
}

std::unique_ptr<SABackendStatement> OdbcConnection::createStatement()
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_pLink->dbc, &stmt)))
        fail("allocating a statement");
    auto statement = std::make_unique<OdbcStatement>(m_pLink, stmt);
    // A driver that cannot bound statements says so and runs them unbounded.
    if (m_QueryTimeoutSeconds > 0)
        (void)SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(m_QueryTimeoutSeconds), 0);
    return statement;
}

void OdbcConnection::setAutoCommit(bool on, const char* operation)
{
    SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(m_pLink->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value),
                                         SQL_IS_UINTEGER)))
        fail(operation);
}

void OdbcConnection::fail(const char* operation)
{
    std::vector<OdbcDiagnostics::Record> records =
        OdbcDiagnostics::read(SQL_HANDLE_DBC, m_pLink->dbc, m_pLink->wide);
    throw OdbcDiagnostics::toException(records, m_pLink->classify(records),
                                       std::string("odbc: ") + operation + " failed without diagnostics");
}
