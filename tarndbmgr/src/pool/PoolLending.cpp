#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "../common/LastFailure.h"
#include "../common/ThreadMarks.h"
#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"
#include "UseStatement.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnCompat.h>
#include <TarnPause.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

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

const std::size_t kNoSlot = static_cast<std::size_t>(-1);

// Whether a validation and a "USE" check the call's deadline (off only in the
// mutants of tests/mutants/mutants.txt).
#ifdef TARN_MUTANT_VALIDATE_DEADLINE
constexpr bool kGateValidation = false;
#else
constexpr bool kGateValidation = true;
#endif
#ifdef TARN_MUTANT_USE_DEADLINE
constexpr bool kGateUse = false;
#else
constexpr bool kGateUse = true;
#endif

// A relative ACE time in nanoseconds, saturating; zero or negative stays so.
std::int64_t toNs(const ACE_Time_Value& limit)
{
    const std::int64_t sec = static_cast<std::int64_t>(limit.sec());
    if (sec >= INT64_MAX / 1000000000 - 1)
        return INT64_MAX;
    if (sec <= INT64_MIN / 1000000000 + 1)
        return INT64_MIN;
    return sec * 1000000000 + static_cast<std::int64_t>(limit.usec()) * 1000;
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

// What one call of getTransaction keeps across its passes. The deadline reads the
// clock only when the call first waits, connects or validates.
struct TarnDBConnPoolImpl::Pass {
    explicit Pass(const ACE_Time_Value* limit)
        : timeout(limit), deadline(limit != nullptr ? LendDeadline(toNs(*limit)) : LendDeadline::unlimited())
    {
    }

    // The deadline from now on, before something slow begins.
    void fix()
    {
        if (timeout != nullptr)
            deadline.atNs();
    }
    bool pastDeadline()
    {
        return timeout != nullptr && (deadline.noWait() || LendDeadline::nowNs() >= deadline.atNs());
    }
    // After its deadline a call starts no connect but its first, and no
    // validation but its first, so that it returns within its limit, one
    // validation time-out and one connect time-out however many connections fail.
    bool mayConnect() { return timeout == nullptr || !connected || !pastDeadline(); }
    bool mayValidate() { return timeout == nullptr || !validated || !pastDeadline(); }
    // Before a validation or a "USE", both bounded by the validation time-out:
    // false when the call may start no more (gated).
    bool beginValidation(bool gated)
    {
        if (gated && !mayValidate())
            return false;
        fix();
        validated = true;
        note.talks();
        return true;
    }

    // How long to pause before a pass that follows one whose new connection came
    // back unconnected: short, growing, and never past the deadline.
    std::int64_t nextPauseNs()
    {
        std::int64_t pause = retryPauseUs * 1000;
        retryPauseUs = std::min(retryPauseUs * 2, kLongestRetryPauseUs);
        if (timeout != nullptr)
            pause = std::min(pause, deadline.atNs() - LendDeadline::nowNs());
        return pause;
    }

    const ACE_Time_Value* timeout;
    LendDeadline deadline;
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

    // For the statistics and guards, set when a slot is claimed.
    LendingNote note;
};

// "USE" is a round trip bounded by the validation time-out, so it counts as the
// call's validation: after the deadline a call sends none once it has validated
// or sent one, however many idle connections fail it. False when it may not.
bool TarnDBConnPoolImpl::useWithinPass(TarnTransaction& trans, Pass& pass)
{
    if (!pass.beginValidation(kGateUse))
        return false;
    sendUse(trans);
    return true;
}

// A claim that lent nothing: its stamps go before the slot is given back.
void TarnDBConnPoolImpl::endReservation(std::size_t slot)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    SlotWatch& watch = m_pWatch->slot(slot);
    watch.lentAtNs = 0;
    watch.heldSinceNs = 0;
}

// Makes a claimed idle handle ready to lend, without the lock: the liveness check,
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
                if (!pass.beginValidation(kGateValidation))
                    return false;
                if (!current->ptr()->validate(pass.note.validateTimeoutMs)) {
                    replace = true;
                    reason = CloseReason::FailedValidation;
                }
            }
        }
        if (replace) {
#ifndef TARN_MUTANT_CONNECT_DEADLINE
            if (!pass.mayConnect())
                return false;
#endif
            pass.fix();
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
            // The slot is held: nobody else touches its record meanwhile, but the
            // record is written under the lock, as everywhere.
            ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
            connectionOpened(*pass.note.watch, guardClockNs(), m_pWatch->random);
        }
        if (usesDatabaseStatement(m_DBClient) && !useWithinPass(trans, pass))
            return false;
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

// Opens a new connection for a claimed empty slot and makes its handle, without
// the lock. Null when nothing can be lent from it; a database error is noted in the pass.
TarnTransaction* TarnDBConnPoolImpl::grow(std::size_t slot, Pass& pass)
{
    pass.fix();
    pass.connected = true;
    pass.note.talks();
    try {
        SAPooledConnection conn = m_pDataSource->GetPooledConnection(1, true);
        if (conn.ptr() == nullptr || !conn->isConnected()) {
            pass.retry = true;
            return nullptr;
        }
        std::unique_ptr<TarnTransaction> created(new TarnTransaction(conn));
        if (usesDatabaseStatement(m_DBClient) && !useWithinPass(*created, pass))
            return nullptr;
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

// The idle handle of a claimed slot, checked and lent; null when it cannot be
// (the slot goes back) or the pool began to close (closing set).
TarnTransaction* TarnDBConnPoolImpl::lendIdle(SlotLender& lender, std::size_t slot, Pass& pass, bool& closing)
{
    TransSlot& ts = *static_cast<TransSlot*>(lender.tag(slot));
    SlotWatch& watch = *ts.m_pSlotWatch;
    TarnTransaction* trans = ts.m_pTransaction;
    PoolWatch::sampleLending(watch, lender.lendings(slot));
    if (m_QuickLend.load(std::memory_order_acquire)) {
        // No guard has ever been on: nothing of the guards' to note.
        pass.note.watch = &watch;
        pass.note.check = LendCheck::Alive;
    } else {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        m_pWatch->beginLending(watch, pass.note);
    }
    if (prepareIdle(*trans, pass)) {
        // Nothing is lent once the pool has begun to close: it may be gone before
        // the borrower is done with the handle.
        if (lender.finishLend(slot, pass.note.waited)) {
            if (pass.note.talked || pass.note.waited) {
                const std::int64_t now = statsClockNs();
                ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
                m_pWatch->stats.slowBorrow(pass.note.waited, static_cast<std::uint64_t>(now - pass.note.startNs));
            }
            return trans;
        }
        closing = true;
    }
    endReservation(slot);
    lender.giveBack(slot);
    return nullptr;
}

// A new handle in a claimed empty slot; null when none could be made (the slot
// goes back empty) or the pool began to close (closing set; a connection made
// meanwhile is closed).
TarnTransaction* TarnDBConnPoolImpl::lendNew(SlotLender& lender, std::size_t slot, Pass& pass, bool& closing)
{
    TransSlot& ts = *static_cast<TransSlot*>(lender.tag(slot));
    SlotWatch& watch = *ts.m_pSlotWatch;
    PoolWatch::sampleLending(watch, lender.lendings(slot));
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        m_pWatch->beginLending(watch, pass.note);
    }
    std::unique_ptr<TarnTransaction> made(grow(slot, pass));
    if (made && !m_Closing.load()) {
        TarnTransaction* created = made.get();
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
            ts.m_pTransaction = made.release();
            connectionOpened(watch, guardClockNs(), m_pWatch->random);
        }
        if (lender.finishLend(slot, pass.note.waited)) {
            const std::int64_t now = statsClockNs();
            {
                ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
                m_pWatch->stats.slowBorrow(pass.note.waited, static_cast<std::uint64_t>(now - pass.note.startNs));
            }
            DBPOOL_TRACE(2, "getTransaction: new TarnTransaction %p", static_cast<void*>(created));
            return created;
        }
        // Closed meanwhile: the handle stays in its slot, for the shutdown to delete.
        closing = true;
        endReservation(slot);
        lender.giveBack(slot);
        return nullptr;
    }
    if (made) {
        closing = true;
        made.reset(); // closed here, without the lock: a disconnect may wait for the server
    }
    endReservation(slot);
    lender.giveBackEmpty(slot);
    return nullptr;
}

TarnTransaction* TarnDBConnPoolImpl::getTransaction(const ACE_Time_Value* timeout)
{
    SlotLender* lender = m_pReady.load(std::memory_order_acquire);
    ThreadMark* mark = ThreadMarks::ofThisThread(ThreadMarks::Lending);
    if (lender == nullptr || mark == nullptr)
        return lendSlow(timeout, kNoSlot, nullptr);
    // Inside getTransaction until it leaves or counts itself as a borrower:
    // finalize waits for this mark to move on. tryIdle decides nothing but "go
    // the slow way" before its claim, which is the barrier the mark needs.
    mark->enterBeforeLockedStep();
    std::size_t slot = 0;
    if (lender->tryIdle(slot) != SlotLender::Got::Idle)
        return lendSlow(timeout, kNoSlot, mark);
    TransSlot& ts = *static_cast<TransSlot*>(lender->tag(slot));
    if (m_QuickLend.load(std::memory_order_relaxed)) {
        TarnTransaction* trans = ts.m_pTransaction;
        SAConnection* conn = trans->m_pImpl->peekConn();
        if (conn != nullptr && conn->isConnected()) {
            PoolWatch::sampleLending(*ts.m_pSlotWatch, lender->lendings(slot));
            if (lender->finishLend(slot)) {
                mark->leave();
                LastFailure::clear();
                return trans;
            }
        }
    }
    return lendSlow(timeout, slot, mark);
}

// Everything but an idle handle lent at once: checks, repairs, growth, waiting,
// and the failures' lines. claimed: a slot the quick path holds already; mark:
// the quick path's, left once this call is counted.
TarnTransaction* TarnDBConnPoolImpl::lendSlow(const ACE_Time_Value* timeout, std::size_t claimed,
                                              ThreadMark* mark)
{
    Pass pass(timeout);
    // Counts this call while it runs, so that finalize can wait for it to leave;
    // finalize closes the lender before it looks at the count, so a call counted
    // too late for it finds the lender closed.
    m_Borrowers.fetch_add(1);
    if (mark != nullptr)
        mark->leave();
    SlotLender* lender = m_pReady.load(std::memory_order_seq_cst);
    // Not set up, stopped, or set up with no slots: the table says which.
    if (lender == nullptr || lender->maximum() == 0) {
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
            if (m_Controller.empty() || !m_Initialized || !m_pLender) {
                m_Borrowers.fetch_sub(1);
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction Controller is empty");
                noteLendFailure(TarnPoolErrorCode::NoSlots, pass);
                return nullptr;
            }
            lender = m_pLender.get();
        }
    }
    struct Leave {
        std::atomic<unsigned int>& borrowers;
        ~Leave() { borrowers.fetch_sub(1); }
    } leave{m_Borrowers};

    using Got = SlotLender::Got;
    Got pending = claimed != kNoSlot ? Got::Idle : Got::Nothing;
    std::size_t slot = claimed;
    std::size_t from = 0;
    bool atHead = false;
    bool closing = false;
    for (;;) {
        // The idle handle of the lowest slot first; after a handle that cannot be
        // lent, the next idle one above it.
        while (pending != Got::Empty) {
            if (pending == Got::Nothing) {
                const Got got = lender->tryIdle(slot, from);
                if (got == Got::Closed)
                    closing = true;
                if (got != Got::Idle)
                    break;
            }
            pending = Got::Nothing;
            if (TarnTransaction* trans = lendIdle(*lender, slot, pass, closing)) {
                LastFailure::clear();
                return trans;
            }
            if (closing)
                break;
            from = slot + 1;
        }

        // Otherwise a new connection in the lowest empty slot, while fewer than the
        // maximum are lent and held.
#ifndef TARN_MUTANT_GROW_DEADLINE
        // An empty slot handed over counts too: handed just before the deadline to
        // a borrower that runs after it, it is given back below.
        if (!closing && pass.mayConnect()) {
#else
        if (!closing) {
#endif
            if (pending != Got::Empty) {
                const Got got = lender->tryGrow(slot);
                closing = got == Got::Closed;
                pending = got == Got::Empty ? Got::Empty : Got::Nothing;
            }
            if (pending == Got::Empty) {
                pending = Got::Nothing;
                if (TarnTransaction* trans = lendNew(*lender, slot, pass, closing)) {
                    LastFailure::clear();
                    return trans;
                }
            }
        } else if (pending == Got::Empty) {
            // Handed an empty slot after its deadline: it starts no second connect.
            pending = Got::Nothing;
            lender->giveBackEmpty(slot);
        }
        if (closing) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
            noteLendFailure(TarnPoolErrorCode::Closing, pass);
            return nullptr;
        }

        if (pass.error) {
            {
                ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
                m_pWatch->stats.threw();
            }
            noteLendFailure(TarnPoolErrorCode::DatabaseError, pass);
            SAException::throwUserException(-1, "%s", pass.errorText.c_str());
        }

        // A zero limit, or one that has passed: this pass was the last. Waiting
        // would only hand back what the pass could not use.
        Got got = Got::TimedOut;
        if (!pass.pastDeadline()) {
            pass.note.waits();
            if (pass.retry) {
                // After an unconnected connect, a short pause and a new pass: the
                // server may take the next connect.
                TarnCompat::pauseFor(std::chrono::nanoseconds(std::max<std::int64_t>(pass.nextPauseNs(), 0)));
                got = pass.pastDeadline() ? Got::TimedOut : Got::Nothing;
            } else {
                // Then the queue, until a handle or an empty slot is handed over.
                got = lender->await(slot, pass.deadline, pass.mayConnect(), atHead);
            }
        }
        if (got == Got::TimedOut) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction timeout.");
            noteLendFailure(TarnPoolErrorCode::TimedOut, pass);
            ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
            m_pWatch->stats.timedOut();
            return nullptr;
        }
        if (got == Got::Closed) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
            noteLendFailure(TarnPoolErrorCode::Closing, pass);
            return nullptr;
        }
        pending = got == Got::Idle || got == Got::Empty ? got : Got::Nothing;
        // A new pass, which keeps its place at the head of the queue.
        atHead = true;
        from = 0;
        pass.error = false;
        pass.retry = false;
    }
}

// This thread's reason for the null (or the exception) it is about to get.
void TarnDBConnPoolImpl::noteLendFailure(TarnPoolErrorCode code, const Pass& pass)
{
    const char* pool = m_DBName.c_str();
    switch (code) {
    case TarnPoolErrorCode::NoSlots:
        LastFailure::notef(code, "TarnDBConnPoolImpl::getTransaction: pool \"%s\" has no slots (not set up, set up "
                                 "with dbMaxConnCount 0, or stopped)", pool);
        break;
    case TarnPoolErrorCode::Closing:
        LastFailure::notef(code, "TarnDBConnPoolImpl::getTransaction: pool \"%s\" is closing", pool);
        break;
    case TarnPoolErrorCode::TimedOut:
        LastFailure::notef(code, "TarnDBConnPoolImpl::getTransaction: pool \"%s\": time-out after %lld ms, no handle "
                                 "free of %u", pool,
                           static_cast<long long>(pass.timeout != nullptr ? pass.timeout->msec() : 0),
                           m_MaxConnCount.load(std::memory_order_relaxed));
        break;
    default:
        LastFailure::notef(code, "TarnDBConnPoolImpl::getTransaction: pool \"%s\": %s", pool,
                           pass.errorText.c_str());
        break;
    }
}

void TarnDBConnPoolImpl::releaseTransaction(const TarnTransaction& trans)
{
    SlotLender* lender = m_pReady.load(std::memory_order_acquire);
    const unsigned int i = trans.m_pImpl->getName();
    if (lender != nullptr && i < m_MaxConnCount.load(std::memory_order_relaxed) && lender->isLent(i) &&
        m_QuickLend.load(std::memory_order_relaxed)) {
        TransSlot* ts = static_cast<TransSlot*>(lender->tag(i));
        if (ts != nullptr && ts->m_pTransaction == &trans) {
            SAConnection* conn = trans.m_pImpl->peekConn();
            SlotWatch& watch = *ts->m_pSlotWatch;
            if ((conn == nullptr || !conn->isInTransaction()) && PoolWatch::roomForLentTime(watch)) {
                stampRelease(*ts);
                lender->countReturn(i);
                PoolWatch::keepLentTime(watch);
                lender->giveBack(i);
                return;
            }
        }
    }
    releaseSlow(trans);
}

// A return that rolls back, runs the guards, finds its slot's kept times full, or is not
// what it should be.
void TarnDBConnPoolImpl::releaseSlow(const TarnTransaction& trans)
{
    // A connection past its lifetime is let go after the lock, with this.
    SAPooledConnection closing;
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    const unsigned int i = trans.m_pImpl->getName();
    if (i >= m_Controller.size() || m_Controller[i].m_pTransaction != &trans || !m_pLender) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::releaseTransaction %p (name %u) was not lent by this pool",
                     static_cast<const void*>(&trans), i);
        return;
    }
    TransSlot& slot = m_Controller[i];
    // A handle given back twice is counted once.
    const bool returning = m_pLender->isHeld(i) && !slot.m_GivenBack;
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
            slot.m_GivenBack = false;
        }
        m_pWatch->accountReturn(*slot.m_pSlotWatch, slot.m_pTransaction, inTransaction, closing, m_DBName);
    }
    stampRelease(slot);
    if (returning)
        m_pLender->returnLent(i);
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
