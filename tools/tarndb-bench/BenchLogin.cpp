/*
 * Supplies the pool's login data through a callback that is handed no options of its own, so it
 * reads them from a global pointer set at registration. It returns 1 while that pointer is null
 * and 0 once the fields are filled.
 */
#include "BenchLogin.h"

#include <tarndbmgr/DBLoginCB.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<const BenchOptions*> s_Options{nullptr};

void fill(char* buffer, const std::string& text) { std::strncpy(buffer, text.c_str(), LOGIN_FIELD_SIZE - 1); }

int benchLogin(char* /*name*/, char* /*server*/, char* user, char* type, char* password, int* timeout)
{
    const BenchOptions* options = s_Options.load();
    if (options == nullptr)
        return 1;
    fill(user, options->user);
    fill(type, options->type);
    // pgbench's variable too, so that a pgbench command line runs as it stands.
    const char* secret = std::getenv("TARNDB_PASSWORD");
    if (secret == nullptr)
        secret = std::getenv("PGPASSWORD");
    if (secret != nullptr)
        std::strncpy(password, secret, LOGIN_FIELD_SIZE - 1);
    *timeout = options->dbTimeout;
    return 0;
}

} // namespace

void registerBenchLogin(const BenchOptions& options)
{
    // Stored before registering, so the callback finds the options from its first call.
    s_Options.store(&options);
    registerDBLoginCB(&benchLogin);
}
