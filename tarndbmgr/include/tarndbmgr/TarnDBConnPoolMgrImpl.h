#ifndef TARNDBMGR_TARNDBCONNPOOLMGRIMPL_H
#define TARNDBMGR_TARNDBCONNPOOLMGRIMPL_H

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Synch_Traits.h>
#include <ace/Task.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TarnManagerInspector;

// The pool manager's work: the registry of pools by name, a reactor and a thread
// of its own, and a repeating timer whose every tick runs each registered pool's
// maintenance pass, in byte order of the names.
//
// Pools are only ever added until shutdown, so the registry is published as an
// immutable snapshot: a lookup reads it without any lock, and an insertion copies
// it under m_PoolMapLock, which is held for nothing else (never across a set-up,
// a login callback, a connect or a borrower's wait). A thread inside a manager
// call is marked (see ManagerCall.h), and the shutdown deletes pools and frees
// snapshots only once every call marked before the stage moved on has left, so a
// pool outlives every call that found it.
//
// Shutdown goes in stages: closing (new borrows, look-ups and creations get null
// at once, waiters in the pools are woken with null, lent handles may still come
// back for the grace period), then closed (every call returns at once), then the
// timer and the thread end and the pools are deleted.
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

    // The whole shutdown: refuses new work, wakes waiters, gives lent handles the
    // grace period (DBPOOL_SHUTDOWN_WAIT seconds, 10 unless set) to come back, ends
    // the timer and the thread, then deletes every pool. Afterwards every call
    // returns at once. Runs once; a second call returns at once. Must not run on
    // the manager's thread or inside a manager call (a login callback).
    void shutdown();

    // Stages of the manager's life; calls admit themselves against it.
    enum State { OPEN = 0, CLOSING = 1, CLOSED = 2 };

    TarnDBConnPoolMgrImpl(const TarnDBConnPoolMgrImpl&) = delete;
    TarnDBConnPoolMgrImpl& operator=(const TarnDBConnPoolMgrImpl&) = delete;

private:
    friend struct TarnManagerInspector; // tests

    // Pools by name, sorted byte-wise by the name. Flat, so that a look-up on
    // the borrow path compares a length and one block of bytes per entry.
    class PoolTable {
    public:
        using Entry = std::pair<std::string, TarnDBConnPool*>;
        TarnDBConnPool* find(const std::string& name) const;
        void insert(const std::string& name, TarnDBConnPool* pool);
        bool contains(const std::string& name) const { return find(name) != nullptr; }
        std::size_t size() const { return m_Entries.size(); }
        std::vector<Entry>::const_iterator begin() const { return m_Entries.begin(); }
        std::vector<Entry>::const_iterator end() const { return m_Entries.end(); }

    private:
        std::vector<Entry> m_Entries;
    };

    // One published state of the registry, never changed once published.
    struct Registry {
        // The pools by the dbName that created them; the manager owns them.
        PoolTable m_Pools;
        // The same pools by the database name their handles carry, which differs
        // from the key when the login callback rewrote the name.
        PoolTable m_PoolsByDBName;
        // The snapshot this one replaced: readers may still be inside it, so it is
        // freed only at shutdown.
        const Registry* m_pReplaced = nullptr;
    };

    // Sets a new pool up with the login callback's credentials. 0 on success; on any
    // other result the caller drops the pool. setUpName receives the database name
    // the pool was set up with, which the callback may have rewritten.
    int setUpThroughLogin(TarnDBConnPool& pool, const std::string& dbName, const std::string& dbServer,
                          const std::string& dbType, unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                          unsigned int dbKeepConnCount, const std::string& dbExtra, bool willRegister,
                          std::string& setUpName);
    // Whether a pool whose handles carry dbName could be found again when one of them
    // is given back: the name must be non-empty and carried by no registered pool.
    static bool canRouteReturns(const Registry& registry, const std::string& dbName);
    // canRouteReturns on the registry as it stands, false once the manager closes.
    bool routableWhileOpen(const std::string& dbName);
    // This thread's reason for a null (LastFailure), for the manager's own failures.
    static void noteClosing(const char* operation);
    static void noteNameInUse(const std::string& name);
    static void noteNoSuchPool(const std::string& name);
    // Enters a pool set up for dbName; when another creator registered the name
    // meanwhile, resizes that pool instead and drops this one. Null when the
    // manager is closing or returns of the pool could not be routed.
    TarnDBConnPool* registerPool(std::unique_ptr<TarnDBConnPool> pool, const std::string& dbName,
                                 const std::string& setUpName, unsigned int dbMaxConnCount,
                                 unsigned int dbInitConnCount, unsigned int dbKeepConnCount, int dbTimeout);
    static void resize(TarnDBConnPool& pool, unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                       unsigned int dbKeepConnCount, int dbTimeout);
    const Registry& registry() const { return *m_pRegistry.load(std::memory_order_acquire); }
    // Cancels the timer, ends the reactor loop and joins the manager's thread.
    void stopTimer();

    std::atomic<const Registry*> m_pRegistry;
    std::atomic<bool> m_TimingPolicySwitch;
    long m_TimerId;
    ACE_Reactor m_Reactor;
    // Serialises insertions into the registry and the start of the shutdown.
    ACE_Thread_Mutex m_PoolMapLock;
    std::atomic<int> m_State;
    // Set by the first shutdown; a second one returns at once.
    std::atomic<bool> m_ShutdownStarted;
};

#endif
