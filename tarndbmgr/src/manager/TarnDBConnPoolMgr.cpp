#include "tarndbmgr/TarnDBConnPoolMgr.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>

#include <vector>

std::atomic<TarnDBConnPoolMgr*> TarnDBConnPoolMgr::m_pInstance{nullptr};
// Built at load time, before any caller can reach instance().
ACE_Thread_Mutex TarnDBConnPoolMgr::m_InstanceMutex;

// Managers that destroy() has shut down. A caller may still hold one (taken from
// instance() during the shutdown) and call it; a shut-down manager answers every
// call at once, so it is kept until the library is unloaded. What it keeps is
// small: its pools, thread, timer and reactor are gone.
class TarnRetiredManagers {
public:
    ~TarnRetiredManagers()
    {
        for (TarnDBConnPoolMgr* mgr : m_Managers)
            delete mgr;
    }
    void add(TarnDBConnPoolMgr* mgr) { m_Managers.push_back(mgr); }

private:
    std::vector<TarnDBConnPoolMgr*> m_Managers;
};

namespace {

// Both guarded by the instance mutex.
TarnRetiredManagers s_Retired;
// The manager that a destroy() is shutting down, or null.
TarnDBConnPoolMgr* s_pClosing = nullptr;

} // namespace

TarnDBConnPoolMgr::TarnDBConnPoolMgr() : m_pImpl(new TarnDBConnPoolMgrImpl()) {}

TarnDBConnPoolMgr::~TarnDBConnPoolMgr()
{
    delete m_pImpl;
    m_pImpl = nullptr;
}

TarnDBConnPoolMgr* TarnDBConnPoolMgr::instance()
{
    // Every borrow and return through instance() passes here: once the manager
    // exists, finding it takes no lock.
    TarnDBConnPoolMgr* mgr = m_pInstance.load(std::memory_order_acquire);
    if (mgr != nullptr)
        return mgr;
    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    mgr = m_pInstance.load(std::memory_order_relaxed);
    if (mgr == nullptr) {
        mgr = new TarnDBConnPoolMgr();
        m_pInstance.store(mgr, std::memory_order_release);
    }
    return mgr;
}

void TarnDBConnPoolMgr::destroy()
{
    static ACE_Condition_Thread_Mutex s_ClosingDone(m_InstanceMutex);
    TarnDBConnPoolMgr* mgr = nullptr;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
        mgr = m_pInstance.load(std::memory_order_relaxed);
        if (mgr == nullptr)
            return;
        if (s_pClosing == mgr) {
            // Another destroy() is at work on this manager: wait until it is gone.
            while (s_pClosing == mgr)
                s_ClosingDone.wait();
            return;
        }
        s_pClosing = mgr;
    }

    // Without the instance mutex: instance() meanwhile returns this closing
    // manager, so that handles can still come back through it.
    mgr->m_pImpl->shutdown();

    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    m_pInstance.store(nullptr, std::memory_order_release);
    s_pClosing = nullptr;
    s_ClosingDone.broadcast();
    try {
        s_Retired.add(mgr);
    } catch (...) {
        // Out of memory: the shut-down manager stays allocated without a record.
    }
}

void TarnDBConnPoolMgr::setTimingPolicySwitch(bool on) { m_pImpl->setTimingPolicySwitch(on); }

TarnDBConnPool* TarnDBConnPoolMgr::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                    const std::string& dbUser, const std::string& dbPassword,
                                                    const std::string& dbType, unsigned int dbMaxConnCount,
                                                    unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                                    const std::string& dbExtra, int dbTimeout)
{
    return m_pImpl->createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount,
                                     dbInitConnCount, dbKeepConnCount, dbExtra, dbTimeout);
}

TarnDBConnPool* TarnDBConnPoolMgr::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                    const std::string& dbUser, const std::string& dbPassword,
                                                    const std::string& dbType, unsigned int dbMaxConnCount,
                                                    unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                                    const std::string& dbExtra)
{
    return m_pImpl->createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount,
                                     dbInitConnCount, dbKeepConnCount, dbExtra);
}

TarnDBConnPool* TarnDBConnPoolMgr::getDBConnPool(const std::string& name) { return m_pImpl->getDBConnPool(name); }

TarnTransaction* TarnDBConnPoolMgr::getTransaction(const std::string& name, const ACE_Time_Value* timeout)
{
    return m_pImpl->getTransaction(name, timeout);
}

void TarnDBConnPoolMgr::releaseTransaction(const TarnTransaction& trans) { m_pImpl->releaseTransaction(trans); }

int TarnDBConnPoolMgr::getMaxConnSize() const { return m_pImpl->getMaxConnSize(); }

int TarnDBConnPoolMgr::ForceReleaseConnection(int mode) { return m_pImpl->ForceReleaseConnection(mode); }

std::vector<TarnPoolStats> TarnDBConnPoolMgr::getAllStats() { return m_pImpl->getAllStats(); }
