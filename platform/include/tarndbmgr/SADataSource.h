#ifndef TARNDBMGR_SADATASOURCE_H
#define TARNDBMGR_SADATASOURCE_H

#include "SADefs.h"
#include "SAPooledConnection.h"
#include "SAString.h"
#include "TarnExport.h"

#include <cstdint>
#include <functional>
#include <memory>

// Where a pool's connections come from: one database on one server with one set
// of credentials. Each GetPooledConnection opens a new connection; the layer does
// not keep closed connections around, so a dropped connection really goes away.
//
// Options: "TIMEOUT" (seconds; the connect time-out for PostgreSQL and ODBC, the
// busy time-out for SQLite). Safe to use from several threads.
class TARN_PLATFORM_API SADataSource {
public:
    // server and database mean what the backend of client makes of them; extra holds
    // further backend-specific connection settings. flags is reserved and must be 0.
    // Throws SAException when no backend serves client.
    SADataSource(const SAString& server, const SAString& database, const SAString& user,
                 const SAString& password, SAClient_t client, const SAString& extra, int flags);
    virtual ~SADataSource();

    void setOption(const SAString& name, const SAString& value);
    SAString Option(const SAString& name) const;
    SAClient_t Client() const;

    // Opens a new connection. With connect false the result is empty. Throws an
    // SAException with the server's message when the connection cannot be opened.
    SAPooledConnection GetPooledConnection(SAAutoCommit_t autoCommit, bool connect);

    // Connections opened by this data source so far, and how many of them are closed.
    long connectionsOpened() const;
    long connectionsClosed() const;
    // Statements, commits and rollbacks on this source's connections that ended at
    // a time-out: SQLSTATE 57014 (cancelled) or HYT00 (the driver's time-out).
    long statementTimeouts() const;
    // Called on the connecting thread after each connection opened, with how long
    // the connect took; set it before connections are opened. It must not throw.
    void setConnectObserver(std::function<void(std::int64_t connectNs)> observer);

    SADataSource(const SADataSource&) = delete;
    SADataSource& operator=(const SADataSource&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_pState;
};

#endif
