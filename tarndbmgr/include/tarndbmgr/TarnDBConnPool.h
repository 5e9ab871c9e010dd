#ifndef TARNDBMGR_TARNDBCONNPOOL_H
#define TARNDBMGR_TARNDBCONNPOOL_H

#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/TarnDBConnPoolImpl.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Time_Value.h>

#include <string>

class TarnDBConnPoolMgrImpl;

// A pool of connections to one database, as callers hold it. Usually made and
// owned by the manager; deleting it stops the pool and closes its connections.
// Every handle must have been given back before the pool is deleted; borrowers
// still waiting in getTransaction then get null, and no call may start after.
class TARNDBMGR_API TarnDBConnPool {
public:
    TarnDBConnPool();
    virtual ~TarnDBConnPool();

    // Set-up with an empty extra string and no time-out; the ninth argument is not used.
    int database(const std::string& dbName, const std::string& dbServer, const std::string& dbUser,
                 const std::string& dbPassword, const std::string& dbType, unsigned int dbMaxConnCount,
                 unsigned int dbInitConnCount, unsigned int dbKeepConnCount, const std::string& dbExtra);

    // Null, or SAException, as TarnDBConnPoolImpl::getTransaction says; the reason
    // is then TarnDBConnPoolMgr::lastError() on this thread.
    TarnTransaction* getTransaction(const ACE_Time_Value* timeout) { return m_pImpl->getTransaction(timeout); }
    void releaseTransaction(const TarnTransaction& trans) { m_pImpl->releaseTransaction(trans); }

    SADataSource* getDatabase() { return m_pImpl->getDatabase(); }
    int getTransactionPoolSize() { return m_pImpl->getTransactionPoolSize(); }
    int getUsedTransCount() { return m_pImpl->getUsedTransCount(); }
    int getCurrentTransCount() { return m_pImpl->getCurrentTransCount(); }
    TarnPoolStats getStats() { return m_pImpl->getStats(); }
    // Guards of this pool's own instead of the environment's (TarnPoolGuards.h).
    void setGuards(const TarnPoolGuards& guards) { m_pImpl->setGuards(guards); }
    TarnPoolGuards getGuards() { return m_pImpl->getGuards(); }

    TarnDBConnPool(const TarnDBConnPool&) = delete;
    TarnDBConnPool& operator=(const TarnDBConnPool&) = delete;

private:
    // The manager sets pools up, resizes, maintains and releases them through here.
    friend class TarnDBConnPoolMgrImpl;
    friend struct TarnPoolInspector; // tests
    TarnDBConnPoolImpl* m_pImpl;
};

#endif
