#include "../core/BuiltinDrivers.h"

#include "tarndbmgr/SAException.h"

#include <string>

namespace {

// Stands in until the ODBC backend exists: names the type and fails every connect.
class UnservedDriver : public SADriver {
public:
    const char* name() const override { return "none"; }
    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override
    {
        throw SAException(SA_Err_Library, 0, -1,
                          SAString(("client type " + std::to_string(params.client) +
                                    " has no backend yet").c_str()));
    }
};

} // namespace

std::shared_ptr<SADriver> makePostgresDriver() { return std::make_shared<UnservedDriver>(); }
