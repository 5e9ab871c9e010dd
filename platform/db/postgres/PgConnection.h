#ifndef TARNDBMGR_PLATFORM_PGCONNECTION_H
#define TARNDBMGR_PLATFORM_PGCONNECTION_H

#include "tarndbmgr/SADriver.h"

#include <libpq-fe.h>

namespace pgbackend {

// One open libpq connection; used by one thread at a time.
class PgConnection : public SABackendConnection {
public:
    // Takes over conn, which must be connected.
    explicit PgConnection(PGconn* conn);
    ~PgConnection() override;

    bool isAlive() override;
    void begin() override;
    void commit() override;
    void rollback() override;
    bool inTransaction() override;
    std::unique_ptr<SABackendStatement> createStatement() override;

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

private:
    void run(const char* sql);

    PGconn* m_pConn;
};

} // namespace pgbackend

#endif
