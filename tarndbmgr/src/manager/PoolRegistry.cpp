// The registry operations of the manager: creating pools by name, finding them,
// borrowing and giving back through them, and the walks over every pool.

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <memory>
#include <new>

TarnDBConnPool* TarnDBConnPoolMgrImpl::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                        const std::string& dbUser, const std::string& dbPassword,
                                                        const std::string& dbType, unsigned int dbMaxConnCount,
                                                        unsigned int dbInitConnCount,
                                                        unsigned int dbKeepConnCount, const std::string& dbExtra,
                                                        int dbTimeout)
{
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);

    auto found = m_PoolMap.find(dbName);
    if (found != m_PoolMap.end() && found->second != nullptr) {
        // Creating a registered pool again only raises its counts and time-out.
        found->second->m_pImpl->resizePoolSize(dbMaxConnCount, dbInitConnCount, dbKeepConnCount, dbTimeout);
        return found->second;
    }

    std::unique_ptr<TarnDBConnPool> pool;
    try {
        pool.reset(new TarnDBConnPool());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }

    // An empty name makes a pool for the caller alone: it is never registered.
    const bool willRegister = !dbName.empty();
    std::string setUpName = dbName;
    int result;
    if (dbUser.empty()) {
        result = setUpThroughLogin(*pool, dbName, dbServer, dbMaxConnCount, dbInitConnCount, dbKeepConnCount,
                                   dbExtra, willRegister, setUpName);
    } else {
        if (willRegister && !canRouteReturns(dbName))
            return nullptr;
        result = pool->m_pImpl->database(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount,
                                         dbInitConnCount, dbKeepConnCount, dbExtra, dbTimeout);
    }
    if (result != 0)
        return nullptr;

    if (willRegister) {
        m_PoolMap[dbName] = pool.get();
        ACE_Write_Guard<ACE_RW_Thread_Mutex> routes(m_PoolsByDBNameLock);
        m_PoolsByDBName[setUpName] = pool.get();
    }
    return pool.release();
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

bool TarnDBConnPoolMgrImpl::canRouteReturns(const std::string& dbName) const
{
    // Handles are given back by the database name they carry; two registered pools
    // whose handles carry the same name could not be told apart.
    return !dbName.empty() && m_PoolsByDBName.find(dbName) == m_PoolsByDBName.end();
}

TarnDBConnPool* TarnDBConnPoolMgrImpl::getDBConnPool(const std::string& name)
{
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);
    auto found = m_PoolMap.find(name);
    return found == m_PoolMap.end() ? nullptr : found->second;
}

TarnTransaction* TarnDBConnPoolMgrImpl::getTransaction(const std::string& name, const ACE_Time_Value* timeout)
{
    // Held while the pool makes us wait, so that the pool outlives the wait.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);
    auto found = m_PoolMap.find(name);
    if (found == m_PoolMap.end() || found->second == nullptr)
        return nullptr;
    return found->second->getTransaction(timeout);
}

void TarnDBConnPoolMgrImpl::releaseTransaction(const TarnTransaction& trans)
{
    const std::string dbName = trans.m_pImpl->getDBName();
    // Not m_PoolMapLock: a writer waiting there may be waiting for the very borrower
    // that this return is about to wake.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolsByDBNameLock);
    auto found = m_PoolsByDBName.find(dbName);
    if (found != m_PoolsByDBName.end() && found->second != nullptr)
        found->second->releaseTransaction(trans);
}

int TarnDBConnPoolMgrImpl::getMaxConnSize()
{
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);
    int sum = 0;
    for (auto& entry : m_PoolMap)
        if (entry.second != nullptr)
            sum += entry.second->getTransactionPoolSize();
    return sum;
}

int TarnDBConnPoolMgrImpl::ForceReleaseConnection(int mode)
{
    if (mode != 0 && mode != 1)
        return 1;
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);
    for (auto& entry : m_PoolMap)
        if (entry.second != nullptr)
            entry.second->m_pImpl->ForceReleaseConnection(mode);
    return 0;
}

std::vector<TarnPoolStats> TarnDBConnPoolMgrImpl::getAllStats()
{
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_PoolMapLock);
    std::vector<TarnPoolStats> all;
    for (auto& entry : m_PoolMap)
        if (entry.second != nullptr)
            all.push_back(entry.second->getStats());
    return all;
}
