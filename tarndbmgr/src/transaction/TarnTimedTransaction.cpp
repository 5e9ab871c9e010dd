/*
 * Borrows one handle on construction, through the manager by pool name or straight from a pool,
 * and gives it back by the same route. A borrow that yields nothing, or throws an SAException,
 * still builds the object: the handle stays null, the reason is kept in m_Failure, and conn()
 * throws. release() and the destructor both end in giveBack(), which does nothing once the handle
 * is gone.
 */
#include "tarndbmgr/TarnTimedTransaction.h"

#include "../common/DBPoolTrace.h"
#include "tarndbmgr/TarnDBCommon.h"
#include "tarndbmgr/TarnDBConnPool.h"
#include "tarndbmgr/TarnDBConnPoolMgr.h"
#include "tarndbmgr/TarnTransaction.h"

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <exception>

TarnTimedTransaction::TarnTimedTransaction(const std::string& poolName, const ACE_Time_Value& limit)
    : m_pTrans(nullptr), m_pPool(nullptr), m_pMgr(TarnDBConnPoolMgr::instance()),
      m_Exceptions(std::uncaught_exceptions())
{
    try {
        m_pTrans = m_pMgr->getTransaction(poolName, &limit);
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTimedTransaction::TarnTimedTransaction:%s", DBExeptionToStr(e).c_str());
    }
    if (m_pTrans == nullptr)
        m_Failure = TarnDBConnPoolMgr::lastFailure();
}

TarnTimedTransaction::TarnTimedTransaction(TarnDBConnPool* pool, const ACE_Time_Value& limit)
    : m_pTrans(nullptr), m_pPool(pool), m_pMgr(nullptr), m_Exceptions(std::uncaught_exceptions())
{
    // Both routes stay null here; giveBack() stops at the null handle before it would use either.
    if (pool == nullptr) {
        m_Failure.code = TarnPoolErrorCode::NoSuchPool;
        m_Failure.text = "TarnTimedTransaction::TarnTimedTransaction: no pool given";
        return;
    }
    try {
        m_pTrans = pool->getTransaction(&limit);
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTimedTransaction::TarnTimedTransaction:%s", DBExeptionToStr(e).c_str());
    }
    if (m_pTrans == nullptr)
        m_Failure = TarnDBConnPoolMgr::lastFailure();
}

// Compared with the count at construction, not with zero: an object built while one exception
// unwinds (count 1) and destroyed normally (still 1) is not rolled back.
TarnTimedTransaction::~TarnTimedTransaction() { giveBack(std::uncaught_exceptions() > m_Exceptions); }

SAConnection* TarnTimedTransaction::conn()
{
    if (m_pTrans == nullptr)
        SAException::throwUserException(-1, "TarnTimedTransaction::conn: not enough connections.");
    return m_pTrans->getConnPtr()->ptr();
}

void TarnTimedTransaction::release() { giveBack(false); }

void TarnTimedTransaction::giveBack(bool unwinding)
{
    TarnTransaction* trans = m_pTrans;
    if (trans == nullptr)
        return;
    // Cleared before the hand-over, so release() followed by the destructor returns the handle
    // once.
    m_pTrans = nullptr;
    if (unwinding) {
        // What the exception cut short must not be committed by anybody later.
        try {
            // An exception leaving here during unwinding would end the process, so everything is
            // caught and the handle is still returned.
            SAConnection* conn = trans->getConnPtr()->ptr();
            if (conn != nullptr && conn->isInTransaction())
                trans->rollback("TarnTimedTransaction");
        } catch (...) {
            // No connection: nothing is open. The pool replaces a broken one.
        }
    }
    if (m_pMgr != nullptr)
        m_pMgr->releaseTransaction(*trans);
    else
        m_pPool->releaseTransaction(*trans);
}
