#ifndef TARNDBMGR_TARNDBCONNPOOLMGRIMPL_H
#define TARNDBMGR_TARNDBCONNPOOLMGRIMPL_H

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/RW_Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Synch_Traits.h>
#include <ace/Task.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

struct TarnManagerInspector;

// The pool manager's work: the registry of pools by name, a reactor and a thread
// of its own, and a repeating timer whose every tick runs each registered pool's
// maintenance pass, in byte order of the names.
//
// Locks, always in this order: the facade's instance mutex, m_PoolMapLock,
// m_PoolsByDBNameLock, then one pool's own mutex (taken inside the pool).
// m_PoolMapLock is read-locked by lookups, borrows (for the whole wait inside the
// pool) and ticks, and write-locked only by pool creation and shutdown.
// Giving a handle back never takes m_PoolMapLock: it goes through
// m_PoolsByDBNameLock, which writers hold only for a map update and never while
// they wait for anything, so a return cannot queue behind a writer that is
// itself waiting for the borrower this very return would wake.
class TARNDBMGR_API TarnDBConnPoolMgrImpl : public ACE_Task<ACE_MT_SYNCH> {
public:
    TarnDBConnPoolMgrImpl();
    virtual ~TarnDBConnPoolMgrImpl();

    // One tick, on the manager's thread. Always 0, so the timer stays scheduled.
    virtual int handle_timeout(const ACE_Time_Value& current_time, const void* act = 0);
    // The manager's thread: runs the reactor's event loop until shutdown ends it.
    virtual int svc();

    void setTimingPolicySwitch(bool on);

    TarnDBConnPool* createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                     const std::string& dbUser, const std::string& dbPassword,
                                     const std::string& dbType, unsigned int dbMaxConnCount,
                                     unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                     const std::string& dbExtra, int dbTimeout);
    TarnDBConnPool* createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                     const std::string& dbUser, const std::string& dbPassword,
                                     const std::string& dbType, unsigned int dbMaxConnCount,
                                     unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                     const std::string& dbExtra);
    TarnDBConnPool* getDBConnPool(const std::string& name);
    TarnTransaction* getTransaction(const std::string& name, const ACE_Time_Value* timeout);
    void releaseTransaction(const TarnTransaction& trans);
    int getMaxConnSize();
    int ForceReleaseConnection(int mode);
    std::vector<TarnPoolStats> getAllStats();

    TarnDBConnPoolMgrImpl(const TarnDBConnPoolMgrImpl&) = delete;
    TarnDBConnPoolMgrImpl& operator=(const TarnDBConnPoolMgrImpl&) = delete;

private:
    friend struct TarnManagerInspector; // tests

    // Sets a new pool up with the login callback's credentials. 0 on success; on any
    // other result the caller drops the pool. setUpName receives the database name
    // the pool was set up with, which the callback may have rewritten.
    int setUpThroughLogin(TarnDBConnPool& pool, const std::string& dbName, const std::string& dbServer,
                          unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                          unsigned int dbKeepConnCount, const std::string& dbExtra, bool willRegister,
                          std::string& setUpName);
    // Whether a pool whose handles carry dbName could be found again when one of them
    // is given back: the name must be non-empty and carried by no registered pool.
    // Called with m_PoolMapLock held for writing.
    bool canRouteReturns(const std::string& dbName) const;

    std::map<std::string, TarnDBConnPool*> m_PoolMap;
    std::atomic<bool> m_TimingPolicySwitch;
    long m_TimerId;
    ACE_Reactor m_Reactor;
    ACE_RW_Thread_Mutex m_PoolMapLock;
    // Every registered pool under the database name its handles carry, which differs
    // from its registry key when the login callback rewrote the name. Changed only
    // with both m_PoolMapLock and m_PoolsByDBNameLock held for writing.
    std::map<std::string, TarnDBConnPool*> m_PoolsByDBName;
    ACE_RW_Thread_Mutex m_PoolsByDBNameLock;
};

#endif
