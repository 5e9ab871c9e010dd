#ifndef TARNDBMGR_TARNDBCONNPOOLIMPL_H
#define TARNDBMGR_TARNDBCONNPOOLIMPL_H

#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SADefs.h>
#include <tarndbmgr/SAString.h>
#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnPoolError.h>
#include <tarndbmgr/TarnPoolGuards.h>
#include <tarndbmgr/TarnPoolStats.h>
#include <tarndbmgr/TarnStamp.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class SAException;
struct SlotWatch;
class SlotLender;
struct ThreadMark;

const int SLOT_EMPTY = 1; // no handle
const int SLOT_IDLE = 2;  // a handle that can be lent
const int SLOT_BUSY = 3;  // the handle is lent out

// One element of a pool's slot table. Who may change a slot is decided by the
// pool's slot lender: a borrower, maintenance, a resize or the shutdown claims the
// slot there first (an idle one to lend or trim, an empty one to fill), and the
// holder alone writes it until it gives the slot back. m_Status mirrors the
// lender's state of the slot for readers of a copy: SLOT_BUSY is held (lent, or
// being checked or connected for a borrower). A cache line each: a return stamps
// its slot, and slots side by side would bounce one line between the threads
// that borrow them.
struct alignas(64) TransSlot {
    int m_Status;
    TarnStamp m_ReleaseTime;        // calendar seconds of the last return; 0 if none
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
// Lending and giving back go through the pool's slot lender (SlotLender.h): an
// idle handle is lent and taken back without a lock, and a borrower that finds
// nothing waits in the lender's queue. m_Mutex guards the table's shape, the counts
// and the statistics, and serialises maintenance, resizing and the shutdown, which
// still claim every slot they touch through the lender. Liveness checks, repairs,
// connects, "USE" statements and rollbacks run on the caller's thread without
// it, on a slot held for that caller. Lock order: the manager's registry lock,
// then m_Mutex, then the lender's own; nothing here calls back into the manager.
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
    // Handles lent and slots held for a borrower.
    int getUsedTransCount();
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
    struct Pass;

    // unreachable, when given, tells on failure whether the server could not be
    // reached (a connection failure), as a lazy start needs to know.
    bool prepareTransactions(unsigned int count, bool* unreachable = nullptr);
    // A lazily started pool: the worker makes the initial handles as the server
    // answers (PoolLazyStart.cpp). With m_Mutex held.
    void startLazyFill();
    // One attempt of the worker's; true when nothing is left to make.
    bool lazyFill();
    // Opens handles without the lock until `target` are held or a connect fails;
    // true when the target was reached. forResize picks the trace lines.
    bool openHandles(unsigned int& target, bool forResize);
    static TarnPoolErrorCode reasonOf(SAException& e);
    static void noteNoTable(const std::string& dbName, unsigned int dbMaxConnCount);
    static void noteUnknownType(const std::string& dbName, const std::string& dbType);
    bool prepareIdle(TarnTransaction& trans, Pass& pass);
    TarnTransaction* grow(std::size_t slot, Pass& pass);
    TarnTransaction* lendSlow(const ACE_Time_Value* timeout, std::size_t claimed, ThreadMark* mark);
    TarnTransaction* lendIdle(SlotLender& lender, std::size_t slot, Pass& pass, bool& closing);
    TarnTransaction* lendNew(SlotLender& lender, std::size_t slot, Pass& pass, bool& closing);
    void endReservation(std::size_t slot);
    void noteLendFailure(TarnPoolErrorCode code, const Pass& pass);
    void sampleReturn(SlotWatch& watch);
    void releaseSlow(const TarnTransaction& trans);
    void rollBackReturned(const TarnTransaction& trans, SAConnection& conn);
    // The lender's state of slot i as SLOT_EMPTY, SLOT_IDLE or SLOT_BUSY.
    int slotStatus(std::size_t i) const;
    // Publishes slots [from, to) of the table to the lender; with m_Mutex held.
    void attachToLender(std::size_t from, std::size_t to);
    // For the tests, with m_Mutex held: borrowers in the lender's slow path, and
    // whether one sleeps while a handle is idle and no wake-up is on its way.
    unsigned int waitingBorrowers() const;
    bool idleBesideWaiter() const;
    // 0, or what the lender's SlotLender::neglect says: 1 woken, 2 asleep, 3 asleep
    // beside an empty slot only.
    int neglectedWaiters() const;
    // When the lender's longest waiter joined its queue (0: none waits), whether it
    // sleeps, and the returns the lender has counted.
    void lookAtQueueHead(std::int64_t& queuedAtNs, bool& asleep, std::uint64_t& returns) const;
    void releaseFailedSetUp();
    // Times every connect of the data source for the statistics.
    void watchConnects(SADataSource& source);
    void sendUse(TarnTransaction& trans);
    bool useWithinPass(TarnTransaction& trans, Pass& pass);
    inline void boundStatements(TarnTransaction& trans);
    unsigned int heldHandles() const;
    void disconnectTransactions(int spare, std::vector<TarnTransaction*>& doomed);
    void closeExpired(std::vector<SAPooledConnection>& closing);
    TarnTransaction* closeSlot(std::size_t slot, CloseReason reason);
    long getDiff(const TarnStamp& stamp) const;
    void reportLeaks();
    void wakeWorker();

    bool m_Initialized;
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
    // Elements stay where they are while the table grows: the lender holds a
    // pointer to each slot, which a borrower follows without m_Mutex.
    std::deque<TransSlot> m_Controller;
    // Who holds which slot, and the borrowers waiting for one. Made at set-up.
    std::unique_ptr<SlotLender> m_pLender;
    // The lender once set-up has succeeded, until the worker's stop: what a
    // borrow and a return read without m_Mutex.
    std::atomic<SlotLender*> m_pReady;

    // The "USE" statement for m_DBName, built once at set-up (types 3 and 11 only).
    SAString m_UseText;
    // Set by close and finalize (with the lender's close): borrowers leave with
    // null. Written under m_Mutex.
    std::atomic<bool> m_Closing;
    // Threads inside getTransaction past its quick path; finalize waits for 0. A
    // borrower on the quick path is marked in its slot's record instead.
    std::atomic<unsigned int> m_Borrowers;
    // Returners rolling back outside the lock; finalize waits for 0. Guarded by m_Mutex.
    unsigned int m_Returners;
    // No guard and no statement time-out has ever been on and no "USE" is sent: a
    // handle whose connection is alive is lent at once, without m_Mutex.
    std::atomic<bool> m_QuickLend;
    // Set up lazily and still short of its initial handles: the worker makes them.
    std::atomic<bool> m_LazyFill;
    // Statistics and guards (PoolWatch.h); guarded by m_Mutex unless it says otherwise.
    std::unique_ptr<PoolWatch> m_pWatch;
};

#endif
