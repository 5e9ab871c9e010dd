#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "SlotTable.h"
#include "UseStatement.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnCompat.h>

#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include <algorithm>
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

// Points the handle's connection at the pool's database. Throws what the
// connection throws, the empty-connection exception of the handle included.
void TarnDBConnPoolImpl::sendUse(TarnTransaction& trans)
{
    SACommand command(trans.getConn(), SAString(), 0);
    command.setCommandText(m_UseText, 0);
    command.Execute();
}

TarnTransaction* TarnDBConnPoolImpl::getTransaction(const ACE_Time_Value* timeout)
{
    // The deadline lives on the condition's own clock and keeps the fraction of
    // the second, so a limit below one second is honoured too.
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> deadline;
    if (timeout != nullptr) {
        deadline = ACE_Monotonic_Time_Policy()();
        if (timeout->sec() >= ACE_Time_Value::max_time.sec() - deadline.sec())
            deadline = ACE_Time_Value::max_time;
        else
            deadline += *timeout;
    }
    std::string errorText;

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // Counts this call while it runs, so that finalize can wait for it to leave.
    // Built and destroyed with m_Mutex held.
    struct Borrower {
        TarnDBConnPoolImpl& pool;
        explicit Borrower(TarnDBConnPoolImpl& p) : pool(p) { ++pool.m_Borrowers; }
        ~Borrower()
        {
            if (--pool.m_Borrowers == 0 && pool.m_Closing)
                pool.m_Cond.broadcast();
        }
        Borrower(const Borrower&) = delete;
        Borrower& operator=(const Borrower&) = delete;
    } borrower(*this);

    for (;;) {
        bool error = false;
        if (m_Controller.empty()) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction Controller is empty");
            return nullptr;
        }
        if (m_Closing) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction pool is closing");
            return nullptr;
        }
        const bool sendsUse = usesDatabaseStatement(m_DBClient);
        const std::size_t slots = walkLimit(m_Controller, m_MaxConnCount.load(std::memory_order_relaxed));

        for (std::size_t i = 0; i < slots; ++i) {
            TransSlot& slot = m_Controller[i];
            if (slot.m_Status != SLOT_IDLE || slot.m_pTransaction == nullptr)
                continue;
            TarnTransaction* trans = slot.m_pTransaction;
            try {
                SAPooledConnection* current = trans->getConnPtr();
                if (!current->ptr()->isConnected()) {
                    SAPooledConnection fresh = m_pDataSource->GetPooledConnection(1, true);
                    if (fresh.ptr() != nullptr && !fresh->isConnected()) {
                        DBPOOL_TRACE(5, "obtain connection failed");
                        continue;
                    }
                    trans->m_pImpl->setConn(fresh);
                }
                if (sendsUse)
                    sendUse(*trans);
                slot.m_Status = SLOT_BUSY;
                m_UsedTransCount.fetch_add(1, std::memory_order_relaxed);
                return trans;
            } catch (SAException& e) {
                errorText = e.ErrText().str();
                error = true;
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction %s", DBExeptionToStr(e).c_str());
            } catch (...) {
                errorText = "TarnTransactionImpl::getConn: unknown exception.";
                error = true;
            }
        }

        if (m_UsedTransCount.load(std::memory_order_relaxed) < m_MaxConnCount.load(std::memory_order_relaxed)) {
            try {
                SAPooledConnection conn = m_pDataSource->GetPooledConnection(1, true);
                if (conn.ptr() != nullptr && conn->isConnected()) {
                    std::unique_ptr<TarnTransaction> created(new TarnTransaction(conn));
                    std::size_t j = 0;
                    while (j < slots && m_Controller[j].m_pTransaction != nullptr)
                        ++j;
                    // No free slot: the new connection goes again with the handle.
                    if (j < slots) {
                        if (sendsUse)
                            sendUse(*created);
                        created->m_pImpl->setName(static_cast<unsigned int>(j));
                        created->m_pImpl->setDBName(m_DBName);
                        TarnTransaction* trans = created.release();
                        m_Controller[j].m_pTransaction = trans;
                        m_Controller[j].m_Status = SLOT_BUSY;
                        DBPOOL_TRACE(2, "getTransaction: new TarnTransaction %p", static_cast<void*>(trans));
                        m_UsedTransCount.fetch_add(1, std::memory_order_relaxed);
                        return trans;
                    }
                }
            } catch (SAException& e) {
                errorText = e.ErrText().str();
                error = true;
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction1 %s", DBExeptionToStr(e).c_str());
            } catch (...) {
                errorText = "TarnTransactionImpl::getConn:  unknown exception.";
                error = true;
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction1 unknown exception");
            }
        }

        if (error)
            SAException::throwUserException(-1, "%s", errorText.c_str());

        if (timeout == nullptr) {
            m_Cond.wait();
        } else if (m_Cond.wait(&deadline) == -1 && !m_Closing) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::getTransaction timeout.");
            return nullptr;
        }

        // Between passes others may take the lock: a returner, maintenance, finalize.
        guard.release();
        guard.acquire();
    }
}

void TarnDBConnPoolImpl::releaseTransaction(const TarnTransaction& trans)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    const unsigned int i = trans.m_pImpl->getName();
    if (i >= m_Controller.size() || m_Controller[i].m_pTransaction != &trans) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::releaseTransaction %p (name %u) was not lent by this pool",
                     static_cast<const void*>(&trans), i);
        return;
    }
    TransSlot& slot = m_Controller[i];
    slot.m_ReleaseTime = _time64(nullptr);
    if (slot.m_Status == SLOT_BUSY) {
        slot.m_Status = SLOT_IDLE;
        m_UsedTransCount.fetch_sub(1, std::memory_order_relaxed);
    }
    // While closing, the one waiting is the shutdown counting the returns.
    if (m_Closing)
        m_Cond.broadcast();
    else
        m_Cond.signal();
}
