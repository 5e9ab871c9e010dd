#include "../core/BuiltinDrivers.h"

#include "PgConnectOptions.h"
#include "PgConnection.h"
#include "PgErrors.h"

#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"

#include <libpq-fe.h>

#include <cstring>

namespace {

// Server notices, and the FATAL text of a terminated backend, would go to
// stderr by default; the layer reports through its exceptions instead.
void dropNotice(void*, const char*) {}

// libpq keeps the password for PQreset, which the layer never calls: wipe it
// as soon as the attempt is over, whatever its outcome.
void forgetPassword(PGconn* conn)
{
    if (char* pw = PQpass(conn))
        TarnCompat::secureFill(pw, std::strlen(pw));
}

// dbServer is host[:port] or a postgres:// URI, dbName the database, dbUser and
// dbPassword the credentials; dbExtra holds further libpq key=value settings.
class PostgresDriver : public SADriver {
public:
    const char* name() const override { return "postgres"; }

    void initialize(SAClient_t) override
    {
        if (!PQisthreadsafe())
            throw SAException(SA_Err_Library, 0, -1,
                              SAString("postgres: this libpq is not built thread-safe"));
    }

    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override
    {
        pgbackend::PgConnectOptions options(params);
        PGconn* raw = PQconnectdbParams(options.keywords(), options.values(), 0);
        if (raw == nullptr)
            throw SAException(SA_Err_Connection, 0, -1, SAString("postgres: out of memory"));
        // Owned from here on, so every way out closes it.
        auto conn = std::make_unique<pgbackend::PgConnection>(raw);
        forgetPassword(raw);
        PQsetNoticeProcessor(raw, dropNotice, nullptr);
        if (PQstatus(raw) != CONNECTION_OK) {
            std::string text = pgbackend::trimmed(PQerrorMessage(raw));
            if (text.empty())
                text = "postgres: cannot connect";
            throw SAException(SA_Err_Connection, 0, -1, SAString(text));
        }
        return conn;
    }
};

} // namespace

std::shared_ptr<SADriver> makePostgresDriver() { return std::make_shared<PostgresDriver>(); }
