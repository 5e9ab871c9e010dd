#include "../core/BuiltinDrivers.h"

#include "OdbcConnection.h"
#include "OdbcEnvironment.h"

namespace {

// Oracle, SQL Server, DB2 and Sybase, each through its vendor's (or FreeTDS's)
// ODBC driver under the driver manager. What the connection parameters mean is
// in OdbcConnectionString.h.
class OdbcDriver : public SADriver {
public:
    const char* name() const override { return "odbc"; }

    void initialize(SAClient_t) override { OdbcEnvironment::handle(); }

    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override
    {
        return OdbcConnection::open(params);
    }
};

} // namespace

std::shared_ptr<SADriver> makeOdbcDriver() { return std::make_shared<OdbcDriver>(); }
