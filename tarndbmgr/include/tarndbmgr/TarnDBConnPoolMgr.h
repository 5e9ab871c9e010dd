#ifndef TARNDBMGR_TARNDBCONNPOOLMGR_H
#define TARNDBMGR_TARNDBCONNPOOLMGR_H

#include <tarndbmgr/DBLoginCB.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnPoolError.h>
#include <tarndbmgr/TarnPoolStats.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <string>
#include <vector>

class TarnDBConnPoolMgrImpl;
class TarnRetiredManagers;
struct TarnManagerInspector;

// The process-wide pool manager: pools by name, a maintenance timer on a thread
// of its own, credentials from the login callback. Created by the first
// instance(), shut down by destroy(), which must run neither on the manager's thread
// nor inside a login callback.
// The manager writes no trace lines and reports only through its results.
//
// destroy() makes new borrows, look-ups and creations get null at once, wakes the
// borrowers waiting in pools with null, and gives lent handles a grace period
// (DBPOOL_SHUTDOWN_WAIT seconds, 10 unless set, 0 for none) to come back through
// instance()->releaseTransaction or their pool; it then deletes every pool, the
// handles still lent included. Meanwhile instance() returns the closing manager;
// afterwards a fresh one. A manager pointer taken earlier stays safe to call after
// destroy(): every call then returns at once (null, 0, nothing done).
//
// A thread that is ending (a thread_local destructor, a thread-exit hook, DllMain)
// may borrow with a time limit and give back, and nothing more: creating, resizing
// and destroy() start or join threads, and on Windows an ending thread holds the
// loader lock, under which no thread can start or end.
class TARNDBMGR_API TarnDBConnPoolMgr {
public:
    static TarnDBConnPoolMgr* instance();
    static void destroy();

    // Whether the timer's ticks run the pools' maintenance passes.
    void setTimingPolicySwitch(bool on);

    // The pool named dbName: set up anew, or, when the name is registered already,
    // that pool resized to the counts and time-out given. Null on failure, and
    // lastError() says why. An empty dbUser takes the credentials from the login
    // callback; a type, name or server the callback leaves empty stays the caller's.
    // On PostgreSQL the database connected to is the one the server URI's path or
    // dbname= in dbExtra names, else dbName; dbName stays the pool's name.
    TarnDBConnPool* createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                     const std::string& dbUser, const std::string& dbPassword,
                                     const std::string& dbType, unsigned int dbMaxConnCount,
                                     unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                     const std::string& dbExtra, int dbTimeout);
    // The same with an empty extra string and time-out 0; the ninth argument is not used.
    TarnDBConnPool* createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                     const std::string& dbUser, const std::string& dbPassword,
                                     const std::string& dbType, unsigned int dbMaxConnCount,
                                     unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                     const std::string& dbExtra);
    TarnDBConnPool* getDBConnPool(const std::string& name);
    // A handle from the named pool (null when the name is unknown or the time limit
    // passed; lastError() says which); the pool's SAException passes to the caller.
    TarnTransaction* getTransaction(const std::string& name, const ACE_Time_Value* timeout);
    // Gives a handle back to the registered pool whose handles carry its database
    // name; a handle of an unknown pool is ignored. Never waits for a pool creation.
    void releaseTransaction(const TarnTransaction& trans);
    // Sum of the registered pools' maximum connection counts.
    int getMaxConnSize() const;
    // Mode 1 deletes every idle handle of every pool, 0 under the kept-count rule;
    // any other mode returns 1 and touches nothing.
    int ForceReleaseConnection(int mode);
    // A snapshot of every registered pool, in byte order of the names.
    std::vector<TarnPoolStats> getAllStats();

    // Why the calling thread's last createDBConnPool or getTransaction (of the
    // manager or of a pool) gave null or threw: "" and TarnPoolErrorCode::None
    // after a success. Callable whether or not a manager exists.
    static std::string lastError();
    static TarnPoolErrorCode lastErrorCode();
    static TarnPoolFailure lastFailure();

    // createDBConnPool and getTransaction (with the ten arguments), throwing
    // TarnPoolError with the reason in place of a null. getTransactionOrThrow lets
    // the pool's SAException through as it is.
    TarnDBConnPool* createDBConnPoolOrThrow(const std::string& dbName, const std::string& dbServer,
                                            const std::string& dbUser, const std::string& dbPassword,
                                            const std::string& dbType, unsigned int dbMaxConnCount,
                                            unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                            const std::string& dbExtra, int dbTimeout);
    TarnTransaction* getTransactionOrThrow(const std::string& name, const ACE_Time_Value* timeout);

    TarnDBConnPoolMgr(const TarnDBConnPoolMgr&) = delete;
    TarnDBConnPoolMgr& operator=(const TarnDBConnPoolMgr&) = delete;

private:
    friend struct TarnManagerInspector; // tests
    friend class TarnRetiredManagers;   // frees shut-down managers when the library goes

    TarnDBConnPoolMgr();
    ~TarnDBConnPoolMgr();

    // Switched, once the manager is retired, to the closed implementation that
    // every retired manager shares; read by calls on any thread.
    std::atomic<TarnDBConnPoolMgrImpl*> m_pImpl;
    // Read without the lock by instance(); written under it.
    static std::atomic<TarnDBConnPoolMgr*> m_pInstance;
    static ACE_Thread_Mutex m_InstanceMutex;
};

#endif
