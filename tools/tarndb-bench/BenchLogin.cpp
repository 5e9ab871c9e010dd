/*
 * Answers the pool's login callback from a pointer to the options and from the environment.
 * registerBenchLogin stores the pointer before it registers the callback, so a login started right
 * afterwards finds it; without a pointer the callback returns 1 and fills nothing in.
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
    if (const char* secret = std::getenv("TARNDB_PASSWORD"))
        std::strncpy(password, secret, LOGIN_FIELD_SIZE - 1);
    *timeout = options->dbTimeout;
    return 0;
}

} // namespace

void registerBenchLogin(const BenchOptions& options)
{
    s_Options.store(&options);
    registerDBLoginCB(&benchLogin);
}
