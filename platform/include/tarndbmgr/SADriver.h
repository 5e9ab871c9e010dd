#ifndef TARNDBMGR_SADRIVER_H
#define TARNDBMGR_SADRIVER_H

// The interface between the database access layer and its backends. A backend is
// one SADriver, registered for the client types it serves; it knows connections
// and statements, never pools. Tests register drivers of their own the same way.

#include "SADefs.h"
#include "SASecret.h"
#include "SAValue.h"
#include "TarnExport.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the connections of one data source share, whatever their backend: what
// one of them learns about the way to the server holds for all.
struct SASourceShared {
    // Something in between (a pooler in transaction mode) cannot keep statements
    // prepared on the server: none are prepared from now on.
    std::atomic<bool> noServerStatements{false};
    // Counts the statements of its connections that may have changed what a
    // prepared statement returns (ALTER, DROP, ...), and the ends of transactions
    // that held one: a connection that sees it move prepares its texts afresh.
    std::atomic<unsigned> schemaChanges{0};
};

// What a data source hands a backend to open one connection.
struct SAConnectParams {
    SAClient_t client = SA_Client_NotSpecified;
    std::string server;
    std::string database;
    std::string user;
    SASecret password;
    std::string extra;
    int timeoutSeconds = 0; // the "TIMEOUT" option, 0 when not set
    bool utf8 = false;      // SAGlobalEnv "UTF-8"
    std::shared_ptr<SASourceShared> shared; // one per data source; null for a connection of its own

    // How long a connect to a server may take when no "TIMEOUT" (or one of 0 or
    // less) is given: a silent server must not hold a caller for ever.
    static constexpr int kDefaultConnectTimeoutSeconds = 10;
    int connectTimeoutSeconds() const { return timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectTimeoutSeconds; }
};

// One statement run on a backend connection. Parameters arrive in order for the
// `?` marks of the text.
class TARN_PLATFORM_API SABackendStatement {
public:
    virtual ~SABackendStatement();
    virtual void execute(const std::string& sql, const SAValueList& params) = 0;
    virtual bool hasResultSet() const = 0;
    virtual int fieldCount() const = 0;
    virtual std::string fieldName(int index) const = 0; // from 0
    virtual bool fetchNext() = 0;
    // Text of column index (from 0) of the current row; false when it is NULL.
    virtual bool fieldValue(int index, std::string& out) const = 0;
    virtual long rowsAffected() const = 0;
};

// One open connection of a backend; destroying it closes it.
class TARN_PLATFORM_API SABackendConnection {
public:
    virtual ~SABackendConnection();
    // Local and cheap: no round trip to the server.
    virtual bool isAlive() = 0;
    // A round trip bounded by timeoutMs: true when the server answered. For a
    // connection a network cut silently, which isAlive cannot see. The default
    // trusts isAlive, for backends whose connections cannot be cut (SQLite).
    virtual bool validate(int timeoutMs);
    // Bounds each later statement, commit and rollback of the caller to timeoutMs;
    // 0 lifts the bound. What happens at the bound is the backend's to say; the
    // default ignores it, for backends that cannot bound a statement.
    virtual void setStatementTimeout(int timeoutMs);
    // A rollback that ends within timeoutMs (0 or less: no bound). When the bound
    // passes, the connection is closed (the server rolls back as the session
    // ends) and it throws, as it does when the rollback fails. The default is
    // rollback(), for backends whose rollback cannot hang on a server.
    virtual void rollbackWithin(int timeoutMs);
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual bool inTransaction() = 0;
    virtual std::unique_ptr<SABackendStatement> createStatement() = 0;
};

class TARN_PLATFORM_API SADriver {
public:
    virtual ~SADriver();
    virtual const char* name() const = 0;
    // Once per process and client type, from SAConnection::setClient.
    virtual void initialize(SAClient_t client);
    // Opens a connection or throws SAException with the server's message (never the password).
    virtual std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) = 0;
};

// Which driver serves which client type.
class TARN_PLATFORM_API SADriverRegistry {
public:
    // Serves client with driver from now on (null removes it). Returns the one before.
    static std::shared_ptr<SADriver> install(SAClient_t client, std::shared_ptr<SADriver> driver);
    static std::shared_ptr<SADriver> find(SAClient_t client);
    // Back to the built-in backends.
    static void restoreDefaults();
};

#endif
