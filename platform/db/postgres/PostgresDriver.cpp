#include "../core/BuiltinDrivers.h"

#include "PgConnectOptions.h"
#include "PgConnection.h"
#include "PgErrors.h"

#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"

#include <libpq-fe.h>

#include <cstring>

namespace {

// libpq keeps the password for PQreset, which the layer never calls: wipe it
// as soon as the attempt is over, whatever its outcome.
void forgetPassword(PGconn* conn)
{
    if (char* pw = PQpass(conn))
        TarnCompat::secureFill(pw, std::strlen(pw));
}

// What the connection was asked for: it must be given up once the server no
// longer is that.
pgbackend::PgConnection::Target targetOf(PGconn* conn)
{
    using Target = pgbackend::PgConnection::Target;
    Target target = Target::Any;
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (o->val == nullptr)
                continue;
            if (std::strcmp(o->keyword, "target_session_attrs") == 0) {
                if (std::strcmp(o->val, "read-write") == 0)
                    target = Target::ReadWrite;
                else if (std::strcmp(o->val, "primary") == 0)
                    target = Target::Primary;
            } else if (std::strcmp(o->keyword, "password") == 0) {
                // PQconninfo copies the password too.
                TarnCompat::secureFill(o->val, std::strlen(o->val));
            }
        }
        PQconninfoFree(options);
    }
    return target;
}

// dbServer is a host list (host[:port], several separated by commas) or a postgres:// URI, dbName the database, dbUser and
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
        forgetPassword(raw);
        // Owned from here on, so every way out closes it.
        auto conn = std::make_unique<pgbackend::PgConnection>(
            raw, targetOf(raw), pgbackend::PgConnection::preparedThresholdSetting(), params.shared);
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
