/*
 * Keeps one process-wide table from client type to driver, filled with the built-in drivers on
 * first use. The public calls take the registry's mutex and hand out shared pointers, so a driver
 * that was replaced lives on while someone still holds it.
 */
#include "BuiltinDrivers.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<SAClient_t, std::shared_ptr<SADriver>> drivers;

    Registry() { loadDefaults(); }

    void loadDefaults()
    {
        drivers.clear();
        drivers[SA_Client_SQLite] = makeSQLiteDriver();
        drivers[SA_Client_PostgreSQL] = makePostgresDriver();
        std::shared_ptr<SADriver> odbc = makeOdbcDriver();
        // One ODBC driver object serves all four client types.
        for (SAClient_t c : {SA_Client_Oracle, SA_Client_SQLServer, SA_Client_DB2, SA_Client_Sybase})
            drivers[c] = odbc;
    }
};

Registry& registry()
{
    static Registry s_registry;
    return s_registry;
}

} // namespace

std::shared_ptr<SADriver> SADriverRegistry::install(SAClient_t client, std::shared_ptr<SADriver> driver)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Creates an empty slot for an unknown client; installing null erases the slot again, so find
    // needs no check for null entries.
    std::shared_ptr<SADriver>& slot = r.drivers[client];
    std::shared_ptr<SADriver> previous = std::move(slot);
    slot = std::move(driver);
    if (!slot)
        r.drivers.erase(client);
    return previous;
}

std::shared_ptr<SADriver> SADriverRegistry::find(SAClient_t client)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.drivers.find(client);
    return it == r.drivers.end() ? nullptr : it->second;
}

void SADriverRegistry::restoreDefaults()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.loadDefaults();
}
