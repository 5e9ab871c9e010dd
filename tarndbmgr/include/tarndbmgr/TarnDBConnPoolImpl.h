#ifndef TARNDBMGR_TARNDBCONNPOOLIMPL_H
#define TARNDBMGR_TARNDBCONNPOOLIMPL_H

#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SADefs.h>
#include <tarndbmgr/SAString.h>
#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnPoolGuards.h>
#include <tarndbmgr/TarnPoolStats.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct SlotWatch;

const int SLOT_EMPTY = 1; // no handle
const int SLOT_IDLE = 2;  // a handle that can be lent
const int SLOT_BUSY = 3;  // the handle is lent out

// One element of a pool's slot table. A borrower reserves a slot by making it
// SLOT_BUSY before it checks, repairs or connects without the lock: a busy slot
// with no handle is a new connection being opened for it.
struct TransSlot {
    int m_Status;
    __int64 m_ReleaseTime;          // calendar seconds of the last return; 0 if none
    TarnTransaction* m_pTransaction; // owned by the pool, or null
    // Given back and not idle yet: its returner is rolling back a transaction left
    // open. A second return meanwhile only stamps the slot.
    bool m_GivenBack;
    // What the pool's statistics and guards keep of this slot; owned by the pool,
    // set for every slot of the table, and at the same address while the table grows.
    SlotWatch* m_pSlotWatch;
};

struct TarnPoolInspector;
struct PoolWatch;
enum class CloseReason;

// One pool of connections to one database, with its worker thread.
//
// m_Mutex guards the slot table and the counts and is held for bookkeeping only:
// liveness checks, repairs, connects, "USE" statements and rollbacks run on the
// caller's thread without it, on a slot reserved for that caller. Lock order: the
// manager's registry lock, then m_Mutex; nothing here calls back into the manager.
class TARNDBMGR_API TarnDBConnPoolImpl : public ACE_Task<ACE_MT_SYNCH> {
public:
    // Published for callers; the pool itself neither reads nor enforces it.
    static const int MAX_POOL_SIZE = 100;

    TarnDBConnPoolImpl();
    virtual ~TarnDBConnPoolImpl();

    // Set-up: checks the counts, starts the worker thread, builds the data source
    // and opens dbInitConnCount connections. 0 on success, -1 on failure.
    int database(const std::string& dbName, const std::string& dbServer, const std::string& dbUser,
                 const std::string& dbPassword, const std::string& dbType, unsigned int dbMaxConnCount,
                 unsigned int dbInitConnCount, unsigned int dbKeepConnCount, const std::string& dbExtra,
                 int dbTimeout);

    // Lends a handle: null when the table is empty, the pool is closing or the time
    // limit (relative; null for none) passed; throws SAException (code -1) when a
    // database error stopped it from lending anything. The limit is measured on a
    // monotonic clock: moving the calendar clock does not change it.
    TarnTransaction* getTransaction(const ACE_Time_Value* timeout);
    // Takes back a handle this pool lent and wakes the borrower that has waited
    // longest, if any. A transaction left open on it is rolled back first, on the
    // caller's thread. A handle the pool did not lend changes nothing and is
    // written as a failure line.
    void releaseTransaction(const TarnTransaction& trans);

    SADataSource* getDatabase() { return m_pDataSource; }
    int getTransactionPoolSize() { return static_cast<int>(m_MaxConnCount.load(std::memory_order_relaxed)); }
    int getUsedTransCount() { return static_cast<int>(m_UsedTransCount.load(std::memory_order_relaxed)); }
    int getCurrentTransCount();
    // The pool's counters and distributions as one snapshot.
    TarnPoolStats getStats();
    // The guards this pool runs. Given before set-up, they are kept and the
    // environment is not read; given later, they apply from then on.
    void setGuards(const TarnPoolGuards& guards);
    TarnPoolGuards getGuards();

    // One maintenance pass: trims handles idle for m_TimeInterval seconds or more,
    // sparing enough to reach the kept count. Always 0.
    int handle();
    void printAll() const;

    // Raises the counts and the time-out; opens handles when the initial count rises.
    void resizePoolSize(unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                        unsigned int dbKeepConnCount, int dbTimeout);
    // Deletes idle handles now: all of them with mode 1, otherwise under the kept-count rule.
    int ForceReleaseConnection(int mode);

    // Closes the pool: borrowers waiting in getTransaction, and any that come later,
    // get null; once all of them have left, the worker thread is stopped and deletes
    // every handle. Must not be called with m_Mutex held or on the worker thread.
    // Always 0.
    int finalize();
    virtual int svc();

    // Shutdown in steps, for the manager: close() makes every waiting and later
    // borrower get null at once; handles lent may still come back. awaitReturns
    // then waits until every lent handle is back or the limit passes; true when
    // none is lent any more.
    void close();
    bool awaitReturns(const ACE_Time_Value& limit);

    TarnDBConnPoolImpl(const TarnDBConnPoolImpl&) = delete;
    TarnDBConnPoolImpl& operator=(const TarnDBConnPoolImpl&) = delete;

private:
    friend struct TarnPoolInspector; // tests
    struct Waiter;
    struct Pass;

    bool prepareTransactions(unsigned int count);
    bool prepareIdle(TarnTransaction& trans, Pass& pass);
    TarnTransaction* grow(std::size_t slot, Pass& pass);
    void giveBackReservation(std::size_t slot, int status);
    // On the borrow path; defined where it is used, to be inlined.
    inline TarnTransaction* lent(TarnTransaction* trans, Pass& pass);
    void passWakeUp();
    void enqueue(Waiter& waiter, bool atHead);
    void dequeue(Waiter& waiter);
    void wake(Waiter& waiter);
    void wakeAll();
    void finishReturn(TransSlot& slot);
    void rollBackReturned(const TarnTransaction& trans, SAConnection& conn);
    void releaseFailedSetUp();
    void sendUse(TarnTransaction& trans);
    inline void boundStatements(TarnTransaction& trans);
    unsigned int heldHandles() const;
    unsigned int idleHandles() const;
    void disconnectTransactions(int spare, std::vector<TarnTransaction*>& doomed);
    void closeExpired(std::vector<SAPooledConnection>& closing);
    TarnTransaction* closeSlot(std::size_t slot, CloseReason reason);
    long getDiff(__int64& stamp) const;
    void reportLeaks();
    void wakeWorker();

    bool m_Initialized;
    std::atomic<unsigned int> m_UsedTransCount;
    std::atomic<unsigned int> m_MaxConnCount;
    unsigned int m_InitConnCount;
    unsigned int m_KeepConnCount;
    int m_TimeInterval;
    int m_Timeout;
    std::string m_DBName;
    SADataSource* m_pDataSource;
    SAClient_t m_DBClient;
    std::atomic<bool> m_SvcStarted;
    ACE_Thread_Mutex m_Mutex;
    // Waits on the monotonic clock: a deadline given to it must be a monotonic
    // time (ACE_Time_Value_T<ACE_Monotonic_Time_Policy>); a calendar one never comes.
    ACE_Condition<ACE_Thread_Mutex> m_Cond;
    std::vector<TransSlot> m_Controller;

    // The "USE" statement for m_DBName, built once at set-up (types 3 and 11 only).
    SAString m_UseText;
    // Set by close and finalize: borrowers leave with null. Written under m_Mutex.
    std::atomic<bool> m_Closing;
    // Threads inside getTransaction; finalize waits for 0. Raised under m_Mutex,
    // lowered without it by a borrower that leaves with a handle.
    std::atomic<unsigned int> m_Borrowers;
    // Returners rolling back outside the lock; finalize waits for 0. Guarded by m_Mutex.
    unsigned int m_Returners;
    // Borrowers waiting, oldest first; each waits on a condition of its own. A
    // return wakes the first. Guarded by m_Mutex.
    Waiter* m_pFirstWaiter;
    Waiter* m_pLastWaiter;
    unsigned int m_Waiters;
    // Waiters woken and not yet back under the lock. Guarded by m_Mutex.
    unsigned int m_Waking;
    // Raised whenever a slot becomes idle or a reservation is given up: a borrower
    // that let the lock go during its pass rescans before it waits. Guarded by m_Mutex.
    unsigned long m_Freed;
    // Statistics and guards (PoolWatch.h); guarded by m_Mutex unless it says otherwise.
    std::unique_ptr<PoolWatch> m_pWatch;
};

#endif
