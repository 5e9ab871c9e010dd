// The registry operations of the manager: creating pools by name, finding them,
// borrowing and giving back through them, and the walks over every pool.

#include "ManagerCall.h"

#include "../common/LastFailure.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <tarndbmgr/SAException.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Up to this many pools a look-up walks the table; beyond, it halves it.
const std::size_t kWalkedEntries = 8;

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

TarnDBConnPool* TarnDBConnPoolMgrImpl::PoolTable::find(const std::string& name) const
{
    if (m_Entries.size() <= kWalkedEntries) {
        for (const Entry& entry : m_Entries)
            if (sameName(entry.first, name))
                return entry.second;
        return nullptr;
    }
    auto found = std::lower_bound(m_Entries.begin(), m_Entries.end(), name,
                                  [](const Entry& entry, const std::string& key) { return entry.first < key; });
    return found != m_Entries.end() && found->first == name ? found->second : nullptr;
}

void TarnDBConnPoolMgrImpl::PoolTable::insert(const std::string& name, TarnDBConnPool* pool)
{
    auto at = std::lower_bound(m_Entries.begin(), m_Entries.end(), name,
                               [](const Entry& entry, const std::string& key) { return entry.first < key; });
    m_Entries.insert(at, Entry(name, pool));
}

TarnDBConnPool* TarnDBConnPoolMgrImpl::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                        const std::string& dbUser, const std::string& dbPassword,
                                                        const std::string& dbType, unsigned int dbMaxConnCount,
                                                        unsigned int dbInitConnCount,
                                                        unsigned int dbKeepConnCount, const std::string& dbExtra,
                                                        int dbTimeout)
{
    // An empty name makes a pool for the caller alone: it is never registered.
    const bool willRegister = !dbName.empty();
    {
        ManagerCall call(m_State, OPEN);
        if (!call.admitted()) {
            noteClosing("createDBConnPool");
            return nullptr;
        }
        if (willRegister) {
            if (TarnDBConnPool* registered = registry().m_Pools.find(dbName)) {
                // Creating a registered pool again only raises its counts and time-out.
                resize(*registered, dbMaxConnCount, dbInitConnCount, dbKeepConnCount, dbTimeout);
                LastFailure::clear();
                return registered;
            }
        }
    }

    // The set-up, the login callback and the connects run outside every manager
    // lock: a slow or silent server holds up this caller alone.
    std::unique_ptr<TarnDBConnPool> pool;
    std::string setUpName = dbName;
    try {
        pool.reset(new TarnDBConnPool());
        int result;
        // The set-up notes its own reason; a failure that noted none still gets one.
        LastFailure::clear();
        if (dbUser.empty()) {
            result = setUpThroughLogin(*pool, dbName, dbServer, dbType, dbMaxConnCount, dbInitConnCount,
                                       dbKeepConnCount, dbExtra, willRegister, setUpName);
        } else {
            if (willRegister && !routableWhileOpen(dbName)) {
                noteNameInUse(dbName);
                return nullptr;
            }
            result = pool->m_pImpl->database(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount,
                                             dbInitConnCount, dbKeepConnCount, dbExtra, dbTimeout);
        }
        if (result != 0) {
            if (!LastFailure::isSet())
                LastFailure::notef(TarnPoolErrorCode::Other,
                                   "TarnDBConnPoolMgr::createDBConnPool: the set-up of pool \"%s\" failed",
                                   dbName.c_str());
            return nullptr;
        }
    } catch (SAException& e) {
        LastFailure::notef(TarnPoolErrorCode::ServerError, "TarnDBConnPoolMgr::createDBConnPool: pool \"%s\": %s",
                           dbName.c_str(), static_cast<const char*>(e.ErrText()));
        throw;
    } catch (...) {
        // A failed allocation (counts near the unsigned maximum) or any other
        // surprise of the set-up: the caller was promised null.
        LastFailure::notef(TarnPoolErrorCode::Other,
                           "TarnDBConnPoolMgr::createDBConnPool: pool \"%s\": the set-up ran out of memory or "
                           "failed unexpectedly",
                           dbName.c_str());
        return nullptr;
    }

    if (!willRegister) {
        LastFailure::clear();
        return pool.release();
    }
    return registerPool(std::move(pool), dbName, setUpName, dbMaxConnCount, dbInitConnCount, dbKeepConnCount,
                        dbTimeout);
}

TarnDBConnPool* TarnDBConnPoolMgrImpl::registerPool(std::unique_ptr<TarnDBConnPool> pool, const std::string& dbName,
                                                    const std::string& setUpName, unsigned int dbMaxConnCount,
                                                    unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                                    int dbTimeout)
{
    // Declared first, so that a pool we do not keep is shut down after the lock
    // and the call count are let go.
    std::unique_ptr<TarnDBConnPool> dropped;
    ManagerCall call(m_State, OPEN);
    if (!call.admitted()) {
        noteClosing("createDBConnPool");
        dropped = std::move(pool);
        return nullptr;
    }

    TarnDBConnPool* registered = nullptr;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_PoolMapLock);
        // The shutdown moves the stage on under this lock: a pool entered here is
        // in the snapshot it closes.
        if (m_State.load(std::memory_order_relaxed) != OPEN) {
            noteClosing("createDBConnPool");
            dropped = std::move(pool);
            return nullptr;
        }
        const Registry& current = *m_pRegistry.load(std::memory_order_relaxed);
        registered = current.m_Pools.find(dbName);
        if (registered == nullptr) {
            // Another pool may have taken the name its handles carry meanwhile.
            if (!canRouteReturns(current, setUpName)) {
                noteNameInUse(setUpName);
                dropped = std::move(pool);
                return nullptr;
            }
            std::unique_ptr<Registry> next;
            try {
                next.reset(new Registry(current));
                next->m_Pools.insert(dbName, pool.get());
                next->m_PoolsByDBName.insert(setUpName, pool.get());
            } catch (...) {
                LastFailure::notef(TarnPoolErrorCode::Other,
                                   "TarnDBConnPoolMgr::createDBConnPool: no memory to register pool \"%s\"",
                                   dbName.c_str());
                dropped = std::move(pool);
                return nullptr;
            }
            next->m_pReplaced = &current;
            m_pRegistry.store(next.release(), std::memory_order_release);
            LastFailure::clear();
            return pool.release();
        }
    }
    // A second creator won the race for the name: as if this call had come after it.
    dropped = std::move(pool);
    resize(*registered, dbMaxConnCount, dbInitConnCount, dbKeepConnCount, dbTimeout);
    LastFailure::clear();
    return registered;
}

void TarnDBConnPoolMgrImpl::resize(TarnDBConnPool& pool, unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                                   unsigned int dbKeepConnCount, int dbTimeout)
{
    try {
        pool.m_pImpl->resizePoolSize(dbMaxConnCount, dbInitConnCount, dbKeepConnCount, dbTimeout);
    } catch (SAException&) {
        throw;
    } catch (...) {
        // The registered pool is returned whatever the resize did.
    }
}

TarnDBConnPool* TarnDBConnPoolMgrImpl::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                        const std::string& dbUser, const std::string& dbPassword,
                                                        const std::string& dbType, unsigned int dbMaxConnCount,
                                                        unsigned int dbInitConnCount,
                                                        unsigned int dbKeepConnCount, const std::string& /*dbExtra*/)
{
    // The extra string of this form is accepted and not used.
    return createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount, dbInitConnCount,
                            dbKeepConnCount, std::string(), 0);
}

bool TarnDBConnPoolMgrImpl::canRouteReturns(const Registry& registry, const std::string& dbName)
{
    // Handles are given back by the database name they carry; two registered pools
    // whose handles carry the same name could not be told apart.
    return !dbName.empty() && !registry.m_PoolsByDBName.contains(dbName);
}

bool TarnDBConnPoolMgrImpl::routableWhileOpen(const std::string& dbName)
{
    ManagerCall call(m_State, OPEN);
    return call.admitted() && canRouteReturns(registry(), dbName);
}

// The calls below come through the facade, which has counted the thread in.

TarnDBConnPool* TarnDBConnPoolMgrImpl::getDBConnPool(const std::string& name)
{
    return admittedAt(m_State, OPEN) ? registry().m_Pools.find(name) : nullptr;
}

TarnTransaction* TarnDBConnPoolMgrImpl::getTransaction(const std::string& name, const ACE_Time_Value* timeout)
{
    // Counted for the whole wait inside the pool, so that the pool outlives it;
    // the shutdown wakes such a wait with null before it waits for the count.
    if (!admittedAt(m_State, OPEN)) {
        noteClosing("getTransaction");
        return nullptr;
    }
    TarnDBConnPool* pool = registry().m_Pools.find(name);
    if (pool == nullptr) {
        noteNoSuchPool(name);
        return nullptr;
    }
    // The pool notes its own reason, and clears it when it lends.
    return pool->getTransaction(timeout);
}

// The failure notes: built here, out of the way of the calls that succeed.

void TarnDBConnPoolMgrImpl::noteClosing(const char* operation)
{
    LastFailure::notef(TarnPoolErrorCode::Closing, "TarnDBConnPoolMgr::%s: the manager is shutting down", operation);
}

void TarnDBConnPoolMgrImpl::noteNameInUse(const std::string& name)
{
    if (name.empty()) {
        LastFailure::note(TarnPoolErrorCode::NameInUse,
                          "TarnDBConnPoolMgr::createDBConnPool: the login callback left the pool without a name");
        return;
    }
    LastFailure::notef(TarnPoolErrorCode::NameInUse,
                       "TarnDBConnPoolMgr::createDBConnPool: another registered pool's handles carry the name \"%s\"",
                       name.c_str());
}

void TarnDBConnPoolMgrImpl::noteNoSuchPool(const std::string& name)
{
    if (name.empty()) {
        LastFailure::note(TarnPoolErrorCode::NoSuchPool,
                          "TarnDBConnPoolMgr::getTransaction: no pool is registered under an empty name (a pool "
                          "created without a name is the caller's alone: borrow from it directly)");
        return;
    }
    LastFailure::notef(TarnPoolErrorCode::NoSuchPool,
                       "TarnDBConnPoolMgr::getTransaction: no pool named \"%s\" (is registered only once its "
                       "createDBConnPool has succeeded)",
                       name.c_str());
}

void TarnDBConnPoolMgrImpl::releaseTransaction(const TarnTransaction& trans)
{
    // Still taken while the manager closes: lent handles may come back until the
    // grace period ends.
    if (!admittedAt(m_State, CLOSING))
        return;
    TarnDBConnPool* pool = registry().m_PoolsByDBName.find(trans.m_pImpl->m_DBName);
    if (pool != nullptr)
        pool->releaseTransaction(trans);
}

int TarnDBConnPoolMgrImpl::getMaxConnSize()
{
    int sum = 0;
    if (admittedAt(m_State, CLOSING))
        for (const auto& entry : registry().m_Pools)
            sum += entry.second->getTransactionPoolSize();
    return sum;
}

int TarnDBConnPoolMgrImpl::ForceReleaseConnection(int mode)
{
    if (mode != 0 && mode != 1)
        return 1;
    if (admittedAt(m_State, CLOSING))
        for (const auto& entry : registry().m_Pools)
            entry.second->m_pImpl->ForceReleaseConnection(mode);
    return 0;
}

std::vector<TarnPoolStats> TarnDBConnPoolMgrImpl::getAllStats()
{
    std::vector<TarnPoolStats> all;
    if (admittedAt(m_State, CLOSING))
        for (const auto& entry : registry().m_Pools)
            all.push_back(entry.second->getStats());
    return all;
}
