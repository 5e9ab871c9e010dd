/*
 * Ends a connection's transaction when the scope closes: action 1 commits, 2 rolls back and other
 * values do nothing. An explicit commit or rollback that succeeds sets the action to 0, so the
 * destructor does not end the transaction again.
 */
#include "tarndbmgr/TarnTransGuard.h"

#include "../common/DBPoolTrace.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

TarnTransGuard::TarnTransGuard(SAConnection* conn, int action) : m_pConn(conn), m_Action(action) {}

TarnTransGuard::~TarnTransGuard()
{
    if (m_pConn == nullptr)
        return;
    // Destructors are noexcept by default, so an exception escaping here would terminate the
    // program.
    try {
        if (m_Action == 1)
            m_pConn->Commit();
        else if (m_Action == 2)
            m_pConn->Rollback();
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnTransGuard::TarnTransGuard %s", DBExeptionToStr(e).c_str());
    } catch (...) {
        DBPOOL_TRACE(5, "TarnTransGuard::TarnTransGuard unknown exception");
    }
}

// No try here: a failure reaches the caller and the guard stays armed.
void TarnTransGuard::commit()
{
    if (m_pConn == nullptr)
        return;
    m_pConn->Commit();
    m_Action = 0;
}

void TarnTransGuard::rollback()
{
    if (m_pConn == nullptr)
        return;
    m_pConn->Rollback();
    m_Action = 0;
}
