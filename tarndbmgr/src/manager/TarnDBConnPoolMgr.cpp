#include "tarndbmgr/TarnDBConnPoolMgr.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <ace/Guard_T.h>

TarnDBConnPoolMgr* TarnDBConnPoolMgr::m_pInstance = nullptr;
// Built at load time, before any caller can reach instance().
ACE_Thread_Mutex TarnDBConnPoolMgr::m_InstanceMutex;

TarnDBConnPoolMgr::TarnDBConnPoolMgr() : m_pImpl(new TarnDBConnPoolMgrImpl()) {}

TarnDBConnPoolMgr::~TarnDBConnPoolMgr()
{
    delete m_pImpl;
    m_pImpl = nullptr;
}

TarnDBConnPoolMgr* TarnDBConnPoolMgr::instance()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    if (m_pInstance == nullptr)
        m_pInstance = new TarnDBConnPoolMgr();
    return m_pInstance;
}

void TarnDBConnPoolMgr::destroy()
{
    // The whole shutdown runs under the mutex: an instance() meanwhile waits and
    // then builds a fresh manager.
    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    if (m_pInstance != nullptr) {
        delete m_pInstance;
        m_pInstance = nullptr;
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
