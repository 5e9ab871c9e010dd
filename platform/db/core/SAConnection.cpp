/*
 * Wraps one backend connection and keeps beside it what must hold across backends: whether a
 * transaction was begun here, the statement timeout and a shared count of timeouts. attach
 * supplies the backend and Disconnect drops it; in between, transaction calls reach it through
 * requireBackend, which throws when there is none. Commit and Rollback share one path that also
 * passes failures to noteFailure.
 */
#include "tarndbmgr/SAConnection.h"

#include "tarndbmgr/SADriver.h"
#include "tarndbmgr/SAException.h"

#include <cstring>
#include <string>

namespace {

// Runs body on conn, noting a failure it throws before passing it on.
template <class Body>
void notingFailure(SAConnection& conn, Body body)
{
    try {
        body();
    } catch (SAException& e) {
        conn.noteFailure(e);
        throw;
    }
}

} // namespace

SAConnection::SAConnection() : m_Client(SA_Client_NotSpecified), m_RefuseNestedBegin(false), m_TransBegun(false),
      m_StatementTimeoutMs(0)
{
}

SAConnection::~SAConnection() = default;

void SAConnection::setClient(SAClient_t client)
{
    std::shared_ptr<SADriver> driver = SADriverRegistry::find(client);
    if (!driver)
        throw SAException(SA_Err_Library, 0, -1,
                          SAString(("SAConnection::setClient: no backend serves client type " +
                                    std::to_string(client)).c_str()));
    // Runs before m_Client changes, so a driver that fails to initialize leaves the former client
    // type in place.
    driver->initialize(client);
    m_Client = client;
}

bool SAConnection::isConnected() const { return m_pBackend && m_pBackend->isAlive(); }

bool SAConnection::validate(int timeoutMs)
{
    // A check that throws counts as a dead connection, so callers need only the result.
    try {
        return m_pBackend && m_pBackend->validate(timeoutMs);
    } catch (...) {
        return false;
    }
}

void SAConnection::setOption(SAOption_t option, const char* value)
{
    // Only "1" turns the refusal on; null or other text turns it off, and other options are
    // ignored.
    if (option == SA_Opt_RefuseNestedBegin)
        m_RefuseNestedBegin = value != nullptr && std::strcmp(value, "1") == 0;
}

SABackendConnection& SAConnection::requireBackend(const char* operation) const
{
    if (!m_pBackend)
        throw SAException(SA_Err_Connection, 0, -1,
                          SAString((std::string("SAConnection::") + operation + ": not connected").c_str()));
    return *m_pBackend;
}

void SAConnection::BeginTrans()
{
    SABackendConnection& b = requireBackend("BeginTrans");
    // Checked here rather than left to the backends: some nest quietly (ODBC goes
    // on in the open transaction, a server may only warn), and the caller must
    // learn that its begin did not start anything.
    if (m_RefuseNestedBegin && (m_TransBegun || b.inTransaction()))
        throw SAException(SA_Err_Library, 0, -1,
                          SAString("SAConnection::BeginTrans: a transaction is already open on this connection; "
                                   "it goes on as it is"),
                          SAString("25001"));
    b.begin();
    // Set after begin has returned, so a begin that throws does not mark a transaction as open.
    m_TransBegun = true;
}

void SAConnection::Commit()
{
    endTransaction("Commit", &SABackendConnection::commit);
}

void SAConnection::Rollback()
{
    endTransaction("Rollback", &SABackendConnection::rollback);
}

void SAConnection::endTransaction(const char* operation, void (SABackendConnection::*end)())
{
    notingFailure(*this, [&] {
        const bool begun = m_TransBegun;
        // Cleared before the attempt: after a failed Commit, a Rollback reaches the backend only
        // if that still reports a transaction. When neither the flag nor the backend knows of one,
        // the call does nothing.
        m_TransBegun = false;
        SABackendConnection& b = requireBackend(operation);
        if (begun || b.inTransaction())
            (b.*end)();
    });
}

void SAConnection::noteFailure(const SAException& e)
{
    if (!m_pTimeouts)
        return;
    const SAString state = e.ErrSQLState();
    // SQLSTATE 57014 is a cancelled query and HYT00 an expired ODBC timeout. The count orders no
    // other data, so relaxed is enough.
    if (state.str() == "57014" || state.str() == "HYT00")
        m_pTimeouts->fetch_add(1, std::memory_order_relaxed);
}

void SAConnection::rollbackWithin(int timeoutMs)
{
    // The same steps as endTransaction, but with a time limit and without noting a failure.
    const bool begun = m_TransBegun;
    m_TransBegun = false;
    SABackendConnection& b = requireBackend("Rollback");
    if (begun || b.inTransaction())
        b.rollbackWithin(timeoutMs);
}

void SAConnection::changeStatementTimeout(int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = 0;
    // An unchanged value costs no call to the backend. Without a backend the value is only
    // remembered, for attach to pass on.
    if (timeoutMs == m_StatementTimeoutMs)
        return;
    m_StatementTimeoutMs = timeoutMs;
    if (m_pBackend)
        m_pBackend->setStatementTimeout(timeoutMs);
}

// False without a backend, even while the begun flag is still set after Disconnect.
bool SAConnection::isInTransaction() const { return m_pBackend && (m_TransBegun || m_pBackend->inTransaction()); }

void SAConnection::Disconnect()
{
    // A transaction begun here stays "begun": a Commit afterwards must fail.
    m_pBackend.reset();
    // Releasing the last reference runs the notice's deleter, so it goes after the backend.
    m_CloseNotice.reset();
}

void SAConnection::attach(SAClient_t client, std::unique_ptr<SABackendConnection> backend,
                          std::shared_ptr<void> closeNotice, std::shared_ptr<std::atomic<long>> timeouts)
{
    m_Client = client;
    m_pBackend = std::move(backend);
    m_CloseNotice = std::move(closeNotice);
    m_pTimeouts = std::move(timeouts);
    if (m_pBackend && m_StatementTimeoutMs > 0)
        m_pBackend->setStatementTimeout(m_StatementTimeoutMs);
}
