/*
 * Borrows one transaction handle from a pool for the length of a scope: the constructor takes it
 * and the destructor gives it back. A null pool, or an SAException while borrowing, is only traced
 * and leaves the handle null. The two connection getters then turn that null into an exception on
 * first use.
 */
#include "tarndbmgr/TarnAutoTransaction.h"

#include "../common/DBPoolTrace.h"
#include "tarndbmgr/TarnDBCommon.h"
#include "tarndbmgr/TarnDBConnPool.h"
#include "tarndbmgr/TarnTransaction.h"

#include <tarndbmgr/SAException.h>

TarnAutoTransaction::TarnAutoTransaction(TarnDBConnPool* pool) : m_pTrans(nullptr), m_pPool(pool)
{
    if (pool == nullptr) {
        DBPOOL_TRACE(5, "TarnAutoTransaction ::TarnAutoTransaction poll is NUL");
        return;
    }
    try {
        m_pTrans = pool->getTransaction(nullptr);
    } catch (SAException& e) {
        m_pTrans = nullptr;
        DBPOOL_TRACE(5, "TarnAutoTransaction ::TarnAutoTransaction:%s", DBExeptionToStr(e).c_str());
    }
}

TarnAutoTransaction::~TarnAutoTransaction()
{
    // Both are checked because a failed borrow leaves nothing to return.
    if (m_pTrans != nullptr && m_pPool != nullptr)
        m_pPool->releaseTransaction(*m_pTrans);
}

SAPooledConnection TarnAutoTransaction::getConn()
{
    if (m_pTrans == nullptr)
        SAException::throwUserException(-1, "TarnAutoTransaction::getConn: not enough connections.");
    return m_pTrans->getConn();
}

SAPooledConnection* TarnAutoTransaction::getConnPtr()
{
    if (m_pTrans == nullptr)
        SAException::throwUserException(-1, "TarnAutoTransaction::getConn: not enough connections.");
    return m_pTrans->getConnPtr();
}
