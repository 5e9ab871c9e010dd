/*
 * Holds one pooled connection and runs begin, commit and rollback on it. Each of the three fetches
 * the connection through getConn, which throws when there is none. The same try block catches that
 * and a database error, so the caller sees either one as false, with the detail in the trace. The
 * name parameters are ignored.
 */
#include "tarndbmgr/TarnTransactionImpl.h"

#include "../common/DBPoolTrace.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAException.h>

TarnTransactionImpl::TarnTransactionImpl(SAPooledConnection conn) : m_Name(0), m_DBName(), m_Conn(conn) {}

TarnTransactionImpl::~TarnTransactionImpl() = default;

void TarnTransactionImpl::requireConn() const
{
    if (m_Conn.ptr() == nullptr)
        SAException::throwUserException(-1, "TarnTransactionImpl::getConn: not enough connections.");
}

SAPooledConnection TarnTransactionImpl::getConn()
{
    requireConn();
    return m_Conn;
}

SAPooledConnection* TarnTransactionImpl::getConnPtr()
{
    requireConn();
    // Points at the member itself, so the pointer is valid only while this object lives.
    return &m_Conn;
}

bool TarnTransactionImpl::begin(const std::string& /*name*/)
{
    try {
        // A begin inside the caller's open transaction fails and leaves its work alone.
        getConn()->setOption(SA_Opt_RefuseNestedBegin, "1");
        getConn()->BeginTrans();
        return true;
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTransactionImpl::begin %s", DBExeptionToStr(e).c_str());
        return false;
    }
}

bool TarnTransactionImpl::commit(const std::string& /*name*/)
{
    try {
        // getConn returns a temporary copy of the pooled connection, which lives until the end of
        // this statement.
        getConn()->Commit();
        return true;
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTransactionImpl::commit %s", DBExeptionToStr(e).c_str());
        return false;
    }
}

bool TarnTransactionImpl::rollback(const std::string& /*name*/)
{
    try {
        getConn()->Rollback();
        return true;
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTransactionImpl::rollback %s", DBExeptionToStr(e).c_str());
        return false;
    }
}

bool TarnTransactionImpl::setSavePoint(const std::string& /*name*/) const { return true; }
