#ifndef TARNDBMGR_PLATFORM_ODBCCONNECTION_H
#define TARNDBMGR_PLATFORM_ODBCCONNECTION_H

#include "OdbcLink.h"

#include "tarndbmgr/SADriver.h"

#include <memory>

// One connection through the ODBC driver manager, opened with SQLDriverConnect
// (no prompt). Transactions switch auto-commit off for their length; outside one,
// every statement commits on its own.
//
// isAlive reads the driver's SQL_ATTR_CONNECTION_DEAD, a local flag in the drivers
// here, and is false once a call failed because the connection is gone (SQLSTATE
// class 08, or the driver marked it dead). psqlODBC's flag is passive: after the
// server ended a backend it stays false until a statement fails, so a pool lends
// such a connection once more and replaces it at the next lending after that
// failure. Drivers without the attribute count as alive until a call fails.
//
// With params.utf8 every text goes through the wide calls as UTF-16, which the
// vendors' drivers, FreeTDS and psqlODBC's Unicode driver take as such. unixODBC
// narrows UTF-16 to 8 bits for a driver without wide entry points (the SQLite
// driver, psqlODBC's ANSI one), so use those without UTF-8. Otherwise text goes
// through the narrow calls as it stands, in whatever encoding the driver expects.
class OdbcConnection : public SABackendConnection {
public:
    // Throws SAException (SA_Err_Connection) with the driver's diagnostics.
    static std::unique_ptr<OdbcConnection> open(const SAConnectParams& params);

    explicit OdbcConnection(std::shared_ptr<OdbcLink> link);
    ~OdbcConnection() override;

    bool isAlive() override;
    void begin() override;
    void commit() override;
    void rollback() override;
    bool inTransaction() override { return m_InTransaction; }
    std::unique_ptr<SABackendStatement> createStatement() override;
    // SQL_ATTR_QUERY_TIMEOUT of each statement made from now on, in whole seconds
    // rounded up; the driver ends a statement that takes longer (HYT00).
    void setStatementTimeout(int timeoutMs) override
    {
        m_QueryTimeoutSeconds = timeoutMs > 0 ? (static_cast<SQLULEN>(timeoutMs) + 999) / 1000 : 0;
    }

    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

private:
    void setAutoCommit(bool on, const char* operation);
    void endTransaction(SQLSMALLINT completion, const char* operation);
    [[noreturn]] void fail(const char* operation);

    std::shared_ptr<OdbcLink> m_pLink;
    bool m_InTransaction;
    SQLULEN m_QueryTimeoutSeconds = 0;
};

#endif
