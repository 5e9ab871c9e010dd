#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "PoolWatch.h"
#include "SlotTable.h"
#include "UseStatement.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnCompat.h>

#include <ace/Condition_Attributes.h>
#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

bool isPlainIdentifier(const std::string& name)
{
    if (name.empty())
        return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Waiters' conditions run on the monotonic clock, as the deadlines do.
const ACE_Condition_Attributes& monotonicAttributes()
{
    static const ACE_Condition_Attributes_T<ACE_Monotonic_Time_Policy> attributes;
    return attributes;
}

} // namespace

bool usesDatabaseStatement(SAClient_t client) { return client == SA_Client_SQLServer || client == SA_Client_Sybase; }

SAString useStatementFor(const std::string& dbName)
{
    if (isPlainIdentifier(dbName))
        return SAString(("USE " + dbName).c_str());
    std::string text = "USE [";
    for (char c : dbName) {
        text += c;
        if (c == ']')
            text += ']';
    }
    text += ']';
    return SAString(text);
}

// Points the handle's connection at the pool's database, within the validation
// time-out: a connection that does not answer in time is closed, to be replaced
// at its next lending. Throws what the connection throws, the empty-connection
// exception of the handle included.
void TarnDBConnPoolImpl::sendUse(TarnTransaction& trans)
{
    SAConnection* conn = trans.getConnPtr()->ptr();
    SACommand command(conn, SAString(), 0);
    command.setCommandText(m_UseText, 0);
    conn->setStatementTimeout(m_pWatch->validateTimeoutMs.load(std::memory_order_relaxed));
    try {
        command.Execute();
    } catch (SAException& e) {
        const std::string state = e.ErrSQLState().str();
        if (state == "HYT00" || state == "57014")
            conn->Disconnect();
        throw;
    }
}

// The borrower's statements get the pool's statement time-out.
inline void TarnDBConnPoolImpl::boundStatements(TarnTransaction& trans)
{
    if (SAConnection* conn = trans.m_pImpl->peekConn())
        conn->setStatementTimeout(m_pWatch->statementTimeoutMs.load(std::memory_order_relaxed));
}

// A borrower waiting for a handle, on its own stack, with a condition of its own
// so that a wake-up reaches exactly the borrower it is meant for.
struct TarnDBConnPoolImpl::Waiter {
    explicit Waiter(ACE_Thread_Mutex& mutex) : cond(mutex, monotonicAttributes()) {}
    ACE_Condition<ACE_Thread_Mutex> cond;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool queued = false;
    bool sleeping = false; // on the condition: a wake-up must signal it
    // Set with the lock held when a wake-up takes the waiter off the queue; read
    // without it while the waiter spins.
    std::atomic<bool> woken{false};

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
};

// What one call of getTransaction keeps across its passes.
struct TarnDBConnPoolImpl::Pass {
    explicit Pass(const ACE_Time_Value* limit) : timeout(limit)
    {
        // The deadline lives on the waiters' clock and keeps the fraction of the
        // second, so a limit below one second is honoured too.
        if (timeout != nullptr) {
            deadline = ACE_Monotonic_Time_Policy()();
            if (timeout->sec() >= ACE_Time_Value::max_time.sec() - deadline.sec())
                deadline = ACE_Time_Value::max_time;
            else
                deadline += *timeout;
        }
    }

    // After its deadline a call starts no connect but its first, and no
    // validation but its first, so that it returns within its limit, one
    // validation time-out and one connect time-out however many connections fail.
    bool mayConnect() const { return timeout == nullptr || !connected || ACE_Monotonic_Time_Policy()() < deadline; }
    bool mayValidate() const { return timeout == nullptr || !validated || ACE_Monotonic_Time_Policy()() < deadline; }

    // How long to pause before a pass that follows one whose new connection came
    // back unconnected: short, growing, and never past the deadline.
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> retryAt()
    {
        ACE_Time_Value_T<ACE_Monotonic_Time_Policy> at = ACE_Monotonic_Time_Policy()();
        at += ACE_Time_Value(0, retryPauseUs);
        retryPauseUs = std::min(retryPauseUs * 2, kLongestRetryPauseUs);
        return timeout != nullptr && deadline < at ? deadline : at;
    }
    bool pastDeadline() const { return timeout != nullptr && !(ACE_Monotonic_Time_Policy()() < deadline); }

    const ACE_Time_Value* timeout;
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> deadline;
    std::string errorText;
    bool error = false;
    bool connected = false;
    bool validated = false;
    // A connect of this pass gave a connection that is not connected, without an
    // error: the server may take the next one, so the borrower tries again soon
    // instead of sleeping until a return that may never come.
    bool retry = false;
    static constexpr long kLongestRetryPauseUs = 32000;
    long retryPauseUs = 1000;

    // For the statistics and guards, set when a slot is reserved.
    LendingNote note;
};

// At the tail; at the head for a waiter that was woken and found nothing, which
// keeps its place in the order of arrival.
void TarnDBConnPoolImpl::enqueue(Waiter& waiter, bool atHead)
{
    if (atHead) {
        waiter.prev = nullptr;
        waiter.next = m_pFirstWaiter;
        if (m_pFirstWaiter != nullptr)
            m_pFirstWaiter->prev = &waiter;
        else
            m_pLastWaiter = &waiter;
        m_pFirstWaiter = &waiter;
    } else {
        waiter.prev = m_pLastWaiter;
        waiter.next = nullptr;
        if (m_pLastWaiter != nullptr)
            m_pLastWaiter->next = &waiter;
        else
            m_pFirstWaiter = &waiter;
        m_pLastWaiter = &waiter;
    }
    waiter.queued = true;
    ++m_Waiters;
}

void TarnDBConnPoolImpl::dequeue(Waiter& waiter)
{
    if (waiter.prev != nullptr)
        waiter.prev->next = waiter.next;
    else
        m_pFirstWaiter = waiter.next;
    if (waiter.next != nullptr)
        waiter.next->prev = waiter.prev;
    else
        m_pLastWaiter = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiter.queued = false;
    --m_Waiters;
}

// Takes the waiter off the queue; a system call only when it sleeps.
void TarnDBConnPoolImpl::wake(Waiter& waiter)
{
    dequeue(waiter);
    ++m_Waking;
    waiter.woken.store(true, std::memory_order_release);
    if (waiter.sleeping)
        waiter.cond.signal();
}

void TarnDBConnPoolImpl::wakeAll()
{
    while (m_pFirstWaiter != nullptr)
        wake(*m_pFirstWaiter);
}

// A borrower that leaves without a handle may have taken a wake-up that another
// waiter needs: when a handle is idle or there is room to grow, the first waiter
// makes a pass of its own.
void TarnDBConnPoolImpl::passWakeUp()
{
    // A borrower already on its way looks at the table itself, and passes it on.
    if (m_pFirstWaiter == nullptr || m_Waking > 0 || m_Closing.load(std::memory_order_relaxed))
        return;
    const std::size_t slots = walkLimit(m_Controller, m_MaxConnCount.load(std::memory_order_relaxed));
    const bool room = m_UsedTransCount.load(std::memory_order_relaxed) < m_MaxConnCount.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < slots; ++i) {
        const TransSlot& slot = m_Controller[i];
        if ((slot.m_Status == SLOT_IDLE && slot.m_pTransaction != nullptr) ||
            (room && slot.m_pTransaction == nullptr && slot.m_Status != SLOT_BUSY)) {
            wake(*m_pFirstWaiter);
            return;
        }
    }
}

unsigned int TarnDBConnPoolImpl::idleHandles() const
{
    const std::size_t slots = walkLimit(m_Controller, m_MaxConnCount.load(std::memory_order_relaxed));
    unsigned int idle = 0;
    for (std::size_t i = 0; i < slots; ++i)
        if (m_Controller[i].m_Status == SLOT_IDLE && m_Controller[i].m_pTransaction != nullptr)
            ++idle;
    return idle;
}

// Undoes a reservation that lent nothing: the slot goes back to what it was.
void TarnDBConnPoolImpl::giveBackReservation(std::size_t slot, int status)
{
    SlotWatch& watch = m_pWatch->slot(slot);
    watch.lentAtNs = 0;
    watch.heldSinceNs = 0;
    m_Controller[slot].m_Status = status;
    m_Controller[slot].m_GivenBack = false;
    m_UsedTransCount.fetch_sub(1, std::memory_order_relaxed);
    ++m_Freed;
    // While closing, the one waiting on the condition counts the lent slots.
    if (m_Closing.load(std::memory_order_relaxed))
        m_Cond.broadcast();
}

// The borrow has its handle, without the lock. One that did not talk to the server
// is only marked in its slot, with its wait for a return if it had one, to be
// counted when it comes back; one that did takes the lock again to count itself,
// which it can afford after a round trip.
inline TarnTransaction* TarnDBConnPoolImpl::lent(TarnTransaction* trans, Pass& pass)
{
    // Nothing is lent once the pool has begun to close: it may be gone before the
    // borrower is done with the handle.
    if (m_Closing.load())
        return nullptr;
    if (!pass.note.talked) {
        const std::int64_t mark = pass.note.waited
                                      ? 1 + std::max<std::int64_t>(statsClockNs() - pass.note.startNs, 0)
                                      : SlotWatch::kLentAtOnce;
        pass.note.watch->lentMark.store(mark, std::memory_order_relaxed);
        return trans;
    }
    const std::int64_t now = statsClockNs();
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    if (m_Closing.load(std::memory_order_relaxed))
        return nullptr;
    m_pWatch->stats.slowBorrow(pass.note.waited, static_cast<std::uint64_t>(now - pass.note.startNs));
    return trans;
}

// Makes a reserved idle handle ready to lend, without the lock: the liveness check,
// the repair from the data source, the "USE" statement. False when it cannot be
// lent; a database error is noted in the pass.
bool TarnDBConnPoolImpl::prepareIdle(TarnTransaction& trans, Pass& pass)
{
    try {
        // A connection past its lifetime, or closed already, is replaced unseen.
        bool replace = pass.note.check == LendCheck::Replace;
        CloseReason reason = CloseReason::Expired;
        if (!replace) {
            SAPooledConnection* current = trans.getConnPtr();
            if (!current->ptr()->isConnected()) {
                replace = true;
                reason = CloseReason::Dead;
            } else if (pass.note.check == LendCheck::Validate) {
                // Idle long enough for a network to have cut it without a word.
                if (!pass.mayValidate())
                    return false;
                pass.validated = true;
                pass.note.talks();
                if (!current->ptr()->validate(pass.note.validateTimeoutMs)) {
                    replace = true;
                    reason = CloseReason::FailedValidation;
                }
            }
        }
        if (replace) {
            if (!pass.mayConnect())
                return false;
            pass.note.talks();
            pass.connected = true;
            SAPooledConnection fresh = m_pDataSource->GetPooledConnection(1, true);
            if (fresh.ptr() != nullptr && !fresh->isConnected()) {
                DBPOOL_TRACE(5, "obtain connection failed");
                pass.retry = true;
                return false;
            }
            trans.m_pImpl->setConn(fresh);
            if (reason != CloseReason::Expired || !pass.note.closedAlready)
                m_pWatch->stats.closed(reason);
            // The slot is reserved: nobody else touches its record meanwhile, but
            // the record is written under the lock, as everywhere.
            ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
            connectionOpened(*pass.note.watch, guardClockNs(), m_pWatch->random);
        }
        if (usesDatabaseStatement(m_DBClient)) {
            pass.note.talks();
            sendUse(trans);
        }
        boundStatements(trans);
        return true;
    } catch (SAException& e) {
        pass.errorText = e.ErrText().str();
        pass.error = true;
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction %s", DBExeptionToStr(e).c_str());
    } catch (...) {
        pass.errorText = "TarnTransactionImpl::getConn: unknown exception.";
        pass.error = true;
    }
    return false;
}

// Opens a new connection for a reserved empty slot and makes its handle, without
// the lock. Null when nothing can be lent from it; a database error is noted in the pass.
TarnTransaction* TarnDBConnPoolImpl::grow(std::size_t slot, Pass& pass)
{
    pass.connected = true;
    pass.note.talks();
    try {
        SAPooledConnection conn = m_pDataSource->GetPooledConnection(1, true);
        if (conn.ptr() == nullptr || !conn->isConnected()) {
            pass.retry = true;
            return nullptr;
        }
        std::unique_ptr<TarnTransaction> created(new TarnTransaction(conn));
        if (usesDatabaseStatement(m_DBClient))
            sendUse(*created);
        boundStatements(*created);
        created->m_pImpl->setName(static_cast<unsigned int>(slot));
        created->m_pImpl->setDBName(m_DBName);
        return created.release();
    } catch (SAException& e) {
        pass.errorText = e.ErrText().str();
        pass.error = true;
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction1 %s", DBExeptionToStr(e).c_str());
    } catch (...) {
        pass.errorText = "TarnTransactionImpl::getConn:  unknown exception.";
        pass.error = true;
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction1 unknown exception");
    }
    return nullptr;
}

TarnTransaction* TarnDBConnPoolImpl::getTransaction(const ACE_Time_Value* timeout)
{
    Pass pass(timeout);

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // Counts this call while it runs, so that finalize can wait for it to leave.
    // Raised with the lock held; a call that leaves with a handle lowers it without.
    struct Borrower {
        TarnDBConnPoolImpl& pool;
        ACE_Guard<ACE_Thread_Mutex>& guard;
        Borrower(TarnDBConnPoolImpl& p, ACE_Guard<ACE_Thread_Mutex>& g) : pool(p), guard(g)
        {
            pool.m_Borrowers.fetch_add(1);
        }
        ~Borrower()
        {
            // Without the lock finalize cannot be woken safely: it polls for this one.
            if (pool.m_Borrowers.fetch_sub(1) == 1 && guard.locked() && pool.m_Closing.load())
                pool.m_Cond.broadcast();
        }
        Borrower(const Borrower&) = delete;
        Borrower& operator=(const Borrower&) = delete;
    } borrower(*this, guard);

    // A waiter woken for nothing goes back to the head of the queue.
    bool woken = false;
    for (;;) {
        if (m_Controller.empty() || !m_Initialized) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction Controller is empty");
            return nullptr;
        }
        if (m_Closing.load(std::memory_order_relaxed)) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
            return nullptr;
        }
        // Anything freed while this pass had let the lock go is looked at again.
        unsigned long freed = m_Freed;

        // The idle handle of the lowest slot first.
        std::size_t next = 0;
        for (;;) {
            const std::size_t slots = walkLimit(m_Controller, m_MaxConnCount.load(std::memory_order_relaxed));
            std::size_t i = next;
            while (i < slots && (m_Controller[i].m_Status != SLOT_IDLE || m_Controller[i].m_pTransaction == nullptr))
                ++i;
            if (i >= slots)
                break;
            TarnTransaction* trans = m_Controller[i].m_pTransaction;
            m_Controller[i].m_Status = SLOT_BUSY;
            m_UsedTransCount.fetch_add(1, std::memory_order_relaxed);
            m_pWatch->beginLending(*m_Controller[i].m_pSlotWatch, m_UsedTransCount.load(std::memory_order_relaxed), pass.note);
            if (woken)
                passWakeUp();
            guard.release();
            if (prepareIdle(*trans, pass)) {
                if (TarnTransaction* ready = lent(trans, pass))
                    return ready;
            }
            guard.acquire();
            giveBackReservation(i, SLOT_IDLE);
            ++freed;
            if (m_Closing.load(std::memory_order_relaxed)) {
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
                return nullptr;
            }
            next = i + 1;
        }

        // Otherwise a new connection in the lowest free slot, while fewer than the
        // maximum are lent and reserved.
        if (m_UsedTransCount.load(std::memory_order_relaxed) < m_MaxConnCount.load(std::memory_order_relaxed) &&
            pass.mayConnect()) {
            const std::size_t slots = walkLimit(m_Controller, m_MaxConnCount.load(std::memory_order_relaxed));
            std::size_t j = 0;
            while (j < slots && (m_Controller[j].m_pTransaction != nullptr || m_Controller[j].m_Status == SLOT_BUSY))
                ++j;
            if (j < slots) {
                const int status = m_Controller[j].m_Status;
                m_Controller[j].m_Status = SLOT_BUSY;
                m_UsedTransCount.fetch_add(1, std::memory_order_relaxed);
                m_pWatch->beginLending(*m_Controller[j].m_pSlotWatch, m_UsedTransCount.load(std::memory_order_relaxed), pass.note);
                if (woken)
                    passWakeUp();
                guard.release();
                std::unique_ptr<TarnTransaction> made(grow(j, pass));
                guard.acquire();
                if (made && m_Closing.load(std::memory_order_relaxed)) {
                    // Closed without the lock, after it: a connect may wait for the server.
                    giveBackReservation(j, status);
                    guard.release();
                    made.reset();
                    DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
                    return nullptr;
                }
                if (made) {
                    TarnTransaction* created = made.release();
                    m_Controller[j].m_pTransaction = created;
                    connectionOpened(*pass.note.watch, guardClockNs(), m_pWatch->random);
                    m_pWatch->stats.slowBorrow(pass.note.waited, static_cast<std::uint64_t>(statsClockNs() - pass.note.startNs));
                    guard.release();
                    DBPOOL_TRACE(2, "getTransaction: new TarnTransaction %p", static_cast<void*>(created));
                    return created;
                }
                giveBackReservation(j, status);
                ++freed;
                if (m_Closing.load(std::memory_order_relaxed)) {
                    DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
                    return nullptr;
                }
            }
        }

        if (pass.error) {
            passWakeUp();
            m_pWatch->stats.threw();
            SAException::throwUserException(-1, "%s", pass.errorText.c_str());
        }
        if (m_Freed != freed)
            continue;

        pass.note.waits();
        Waiter waiter(m_Mutex);
        enqueue(waiter, woken);
        // A return still wakes a borrower that means to try again; the pause only
        // ends a wait that no return ended.
        const bool retries = pass.retry && !pass.pastDeadline();
        ACE_Time_Value_T<ACE_Monotonic_Time_Policy> until = retries ? pass.retryAt() : pass.deadline;
        bool retryDue = false;
        while (waiter.queued) {
            waiter.sleeping = true;
            if (timeout == nullptr && !retries) {
                waiter.cond.wait();
            } else if (waiter.cond.wait(&until) == -1 && waiter.queued) {
                dequeue(waiter);
                retryDue = retries && !pass.pastDeadline();
            }
            waiter.sleeping = false;
        }
        if (waiter.woken.load(std::memory_order_relaxed)) {
            --m_Waking;
        } else if (!retryDue && !m_Closing.load(std::memory_order_relaxed)) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction timeout.");
            m_pWatch->stats.timedOut();
            passWakeUp();
            return nullptr;
        }
        // Either way it keeps its place at the head of the queue.
        woken = true;
        pass.error = false;
        pass.retry = false;
    }
}

void TarnDBConnPoolImpl::releaseTransaction(const TarnTransaction& trans)
{
    // A connection past its lifetime is let go after the lock, with this.
    SAPooledConnection closing;
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    const unsigned int i = trans.m_pImpl->getName();
    if (i >= m_Controller.size() || m_Controller[i].m_pTransaction != &trans) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::releaseTransaction %p (name %u) was not lent by this pool",
                     static_cast<const void*>(&trans), i);
        return;
    }
    TransSlot& slot = m_Controller[i];
    // A handle given back twice is counted once.
    const bool returning = slot.m_Status == SLOT_BUSY && !slot.m_GivenBack;
    bool inTransaction = false;
    if (returning) {
        // A transaction left open would take the next borrower's work into it: it
        // is rolled back here, on the returner's thread, before the slot is free.
        SAConnection* conn = trans.m_pImpl->peekConn();
        if (conn != nullptr && conn->isInTransaction()) {
            inTransaction = true;
            slot.m_GivenBack = true;
            ++m_Returners;
            guard.release();
            rollBackReturned(trans, *conn);
            guard.acquire();
            --m_Returners;
            // finalize waits for the returners, so the table is still there.
            m_Controller[i].m_GivenBack = false;
        }
        m_pWatch->accountReturn(*m_Controller[i].m_pSlotWatch, m_Controller[i].m_pTransaction, inTransaction,
                                closing, m_DBName);
    }
    finishReturn(m_Controller[i]);
}

void TarnDBConnPoolImpl::finishReturn(TransSlot& slot)
{
    slot.m_ReleaseTime = _time64(nullptr);
    // A handle given back twice is counted once.
    if (slot.m_Status == SLOT_BUSY && !slot.m_GivenBack) {
        slot.m_Status = SLOT_IDLE;
        m_UsedTransCount.fetch_sub(1, std::memory_order_relaxed);
        ++m_Freed;
        // A signal only when someone waits, to the one that waited longest, and only
        // when no woken borrower is already on its way: that one takes this handle
        // or passes the wake-up on, so returns do not wake a crowd that a borrower
        // arriving meanwhile has left with nothing.
        if (m_pFirstWaiter != nullptr && m_Waking == 0 && !m_Closing.load(std::memory_order_relaxed))
            wake(*m_pFirstWaiter);
    }
    // While closing, the one waiting is the shutdown counting the returns.
    if (m_Closing.load(std::memory_order_relaxed))
        m_Cond.broadcast();
}

// Without the lock, within the validation time-out. A connection whose rollback
// failed or did not end in time is closed, so that the next lending finds it dead
// and replaces it from the data source; the server rolls back as the session ends.
void TarnDBConnPoolImpl::rollBackReturned(const TarnTransaction& trans, SAConnection& conn)
{
    try {
        conn.rollbackWithin(m_pWatch->validateTimeoutMs.load(std::memory_order_relaxed));
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::releaseTransaction pool %s: %p came back inside a transaction; rolled back",
                     m_DBName.c_str(), static_cast<const void*>(&trans));
        return;
    } catch (SAException& e) {
        DBPOOL_TRACE(5,
                     "TarnDBConnPoolImpl::releaseTransaction pool %s: %p came back inside a transaction; the rollback "
                     "failed (%s), its connection is replaced at the next lending",
                     m_DBName.c_str(), static_cast<const void*>(&trans), DBExeptionToStr(e).c_str());
    } catch (...) {
        DBPOOL_TRACE(5,
                     "TarnDBConnPoolImpl::releaseTransaction pool %s: %p came back inside a transaction; the rollback "
                     "failed, its connection is replaced at the next lending",
                     m_DBName.c_str(), static_cast<const void*>(&trans));
    }
    conn.Disconnect();
}
