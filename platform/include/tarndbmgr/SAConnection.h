#ifndef TARNDBMGR_SACONNECTION_H
#define TARNDBMGR_SACONNECTION_H

#include "SADefs.h"
#include "SARefCount.h"
#include "SAString.h"
#include "TarnExport.h"

#include <atomic>
#include <memory>

class SABackendConnection;
class SAException;

// One database connection. Connections come open from SADataSource::GetPooledConnection
// and are closed when the last SAPooledConnection that refers to them goes.
// Outside a transaction every statement commits on its own.
class TARN_PLATFORM_API SAConnection : public SARefCount {
public:
    SAConnection();
    ~SAConnection() override;

    // Chooses the client type and initialises its client library once per process.
    void setClient(SAClient_t client);
    SAClient_t Client() const { return m_Client; }

    // Local and cheap: false once the connection is closed or the server has gone
    // away (a terminated backend, a restarted server), without a round trip.
    bool isConnected() const;
    // A round trip to the server bounded by timeoutMs; false when it did not
    // answer in time or the connection is closed. Never throws.
    bool validate(int timeoutMs);

    // SA_Opt_RefuseNestedBegin ("1" or "0"); unknown options are ignored.
    void setOption(SAOption_t option, const char* value);

    // With SA_Opt_RefuseNestedBegin on, throws when a transaction is open (begun
    // here and not ended through Commit or Rollback, or open on the server) and
    // changes nothing; otherwise the backend decides.
    void BeginTrans();
    // Commit and Rollback end the open transaction; with none open they do nothing.
    // After a BeginTrans, Commit throws when the transaction was not committed: the
    // connection broke or closed, or the transaction had failed or was ended by a
    // statement. Rollback throws when it could not reach the server.
    void Commit();
    void Rollback();
    // Rollback bounded by timeoutMs, for the pool's own rollback of a returned
    // handle: when the bound passes, the connection is closed and it throws.
    void rollbackWithin(int timeoutMs);

    // Bounds each later statement, Commit and Rollback to timeoutMs; 0 (the
    // default) lifts the bound. Kept across a reconnect of this object. How a
    // backend ends a statement at the bound: docs/pool.md.
    // The pool sets it at every lending: the same value again costs a compare.
    void setStatementTimeout(int timeoutMs)
    {
        if (timeoutMs != m_StatementTimeoutMs)
            changeStatementTimeout(timeoutMs);
    }
    int statementTimeout() const { return m_StatementTimeoutMs; }
    bool isInTransaction() const;

    // Closes the connection now; later statements fail.
    void Disconnect();

    // The backend behind this connection, or null when not connected. For the layer itself.
    SABackendConnection* backend() const { return m_pBackend.get(); }
    // Hands an open backend connection to this object; timeouts, when given,
    // counts its statements that end at a time-out. For the layer itself.
    void attach(SAClient_t client, std::unique_ptr<SABackendConnection> backend,
                std::shared_ptr<void> closeNotice, std::shared_ptr<std::atomic<long>> timeouts = nullptr);
    // A statement, commit or rollback on this connection failed with e. For the layer itself.
    void noteFailure(const SAException& e);

private:
    SABackendConnection& requireBackend(const char* operation) const;
    // Commit or Rollback: a transaction begun here is the backend's to end or to
    // refuse (on a broken connection, or when it has gone, that is a failure,
    // never a quiet success); one open on the server is ended too.
    void endTransaction(const char* operation, void (SABackendConnection::*end)());
    void changeStatementTimeout(int timeoutMs);

    SAClient_t m_Client;
    bool m_RefuseNestedBegin;
    // BeginTrans succeeded and neither Commit nor Rollback has been called since.
    bool m_TransBegun;
    int m_StatementTimeoutMs;
    // Released when the connection closes: lets the data source count closed connections.
    // Declared first so that it goes after the backend has closed.
    std::shared_ptr<void> m_CloseNotice;
    std::shared_ptr<std::atomic<long>> m_pTimeouts;
    std::unique_ptr<SABackendConnection> m_pBackend;
};

#endif
