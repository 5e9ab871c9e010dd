#include "PgConnection.h"

#include "PgErrors.h"
#include "PgStatement.h"

#include <cerrno>

#include <poll.h>

namespace pgbackend {

PgConnection::PgConnection(PGconn* conn) : m_pConn(conn) {}

PgConnection::~PgConnection() { PQfinish(m_pConn); }

bool PgConnection::isAlive()
{
    if (PQstatus(m_pConn) != CONNECTION_OK)
        return false;
    const int fd = PQsocket(m_pConn);
    if (fd < 0)
        return false;
    // libpq learns of a terminated backend only when it reads: look at the socket
    // without blocking, and read what the server sent, if anything.
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0)
            return errno == EINTR ? PQstatus(m_pConn) == CONNECTION_OK : false;
        if (ready == 0)
            return PQstatus(m_pConn) == CONNECTION_OK;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return false;
        if (!PQconsumeInput(m_pConn))
            return false;
        (void)PQisBusy(m_pConn);
        // Notifications nobody listens for must not pile up.
        while (PGnotify* n = PQnotifies(m_pConn))
            PQfreemem(n);
        if (PQstatus(m_pConn) != CONNECTION_OK)
            return false;
    }
}

void PgConnection::run(const char* sql)
{
    Result res(PQexec(m_pConn, sql));
    if (!succeeded(res.get()))
        throwStatementError(m_pConn, res.get());
}

void PgConnection::begin()
{
    // The server only warns about a nested BEGIN; a transaction left open by an
    // earlier user must not silently swallow this one.
    if (PQtransactionStatus(m_pConn) != PQTRANS_IDLE && PQstatus(m_pConn) == CONNECTION_OK)
        throw SAException(SA_Err_DBMS, 0, -1, SAString("BEGIN: there is already a transaction in progress"),
                          SAString("25001"));
    run("BEGIN");
}

void PgConnection::commit()
{
    // The server answers COMMIT of a failed transaction with a quiet ROLLBACK;
    // the caller must learn that nothing was committed.
    if (PQtransactionStatus(m_pConn) == PQTRANS_INERROR) {
        run("ROLLBACK");
        throw SAException(SA_Err_DBMS, 0, -1,
                          SAString("COMMIT: the transaction had failed and was rolled back"),
                          SAString("25P02"));
    }
    run("COMMIT");
}

void PgConnection::rollback() { run("ROLLBACK"); }

bool PgConnection::inTransaction()
{
    switch (PQtransactionStatus(m_pConn)) {
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
    case PQTRANS_ACTIVE:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<SABackendStatement> PgConnection::createStatement()
{
    return std::make_unique<PgStatement>(m_pConn);
}

} // namespace pgbackend
