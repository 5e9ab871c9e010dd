#include "tarndbmgr/TarnDBConnPoolMgr.h"

#include "ManagerCall.h"

#include "../common/LastFailure.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>

#include <mutex>
#include <vector>

std::atomic<TarnDBConnPoolMgr*> TarnDBConnPoolMgr::m_pInstance{nullptr};
// Built at load time, before any caller can reach instance().
ACE_Thread_Mutex TarnDBConnPoolMgr::m_InstanceMutex;

namespace {

// Creations under way through any facade. A creation may take long (connects, a
// login callback), so it is not in the call count that destroy() waits for; an
// implementation retired while one runs is freed when the last one leaves.
std::atomic<long> s_Creations{0};

} // namespace

// Managers that destroy() has shut down. A caller may still hold one (taken from
// instance() during the shutdown) and call it, so the facades stay until the
// library is unloaded; each then points at the one closed implementation that all
// retired facades share (the first manager's), which answers every call at once.
// Every other implementation is freed once no call can be inside it: a retired
// manager keeps its facade and one pointer to it, nothing more.
class TarnRetiredManagers {
public:
    ~TarnRetiredManagers()
    {
        for (TarnDBConnPoolMgr* mgr : m_Managers) {
            mgr->m_pImpl.store(nullptr);
            delete mgr;
        }
        delete m_pClosed;
        if (s_Creations.load() == 0)
            for (TarnDBConnPoolMgrImpl* impl : m_Pending)
                delete impl;
    }

    // mgr is shut down; called by destroy() alone, before instance() may build
    // another manager.
    void retire(TarnDBConnPoolMgr* mgr)
    {
        TarnDBConnPoolMgrImpl* own = mgr->m_pImpl.load(std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            try {
                m_Managers.push_back(mgr);
            } catch (...) {
                // Out of memory: the facade stays allocated without a record.
            }
            if (m_pClosed == nullptr) {
                m_pClosed = own;
                return;
            }
        }
        // Calls that read the old pointer marked themselves first: once those
        // inside after the switch have left, none is left inside the old
        // implementation. They are all short now, since it is closed.
        mgr->m_pImpl.store(m_pClosed, std::memory_order_seq_cst);
        ManagerCallCount::awaitCallsInside();
        std::lock_guard<std::mutex> guard(m_Mutex);
        try {
            m_Pending.push_back(own);
        } catch (...) {
            // Out of memory: it stays allocated, as retired managers once did.
            return;
        }
        freeUnreachedLocked();
    }

    // After the last creation under way left: the implementations retired meanwhile go.
    void freeUnreached()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        freeUnreachedLocked();
    }

private:
    void freeUnreachedLocked()
    {
        // A creation that reached a retired implementation counted itself in
        // before reading the pointer, and that pointer was switched before the
        // implementation was listed here: with none under way, none can reach it.
        if (m_Pending.empty() || s_Creations.load(std::memory_order_seq_cst) != 0)
            return;
        for (TarnDBConnPoolMgrImpl* impl : m_Pending)
            delete impl;
        m_Pending.clear();
    }

    std::mutex m_Mutex;
    std::vector<TarnDBConnPoolMgr*> m_Managers;
    // The first retired implementation, shared by every later retired facade.
    TarnDBConnPoolMgrImpl* m_pClosed = nullptr;
    // Retired while a creation was under way.
    std::vector<TarnDBConnPoolMgrImpl*> m_Pending;
};

namespace {

// Guarded by the instance mutex: the manager that a destroy() is shutting down, or null.
TarnDBConnPoolMgr* s_pClosing = nullptr;
TarnRetiredManagers s_Retired;

// Counts a creation in for its scope; the last one out frees what was retired meanwhile.
class CreationCall {
public:
    CreationCall() { s_Creations.fetch_add(1, std::memory_order_seq_cst); }
    ~CreationCall()
    {
        if (s_Creations.fetch_sub(1, std::memory_order_seq_cst) == 1)
            s_Retired.freeUnreached();
    }

    CreationCall(const CreationCall&) = delete;
    CreationCall& operator=(const CreationCall&) = delete;
};

} // namespace

TarnDBConnPoolMgr::TarnDBConnPoolMgr() : m_pImpl(new TarnDBConnPoolMgrImpl()) {}

TarnDBConnPoolMgr::~TarnDBConnPoolMgr()
{
    delete m_pImpl.load();
    m_pImpl.store(nullptr);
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
    mgr->m_pImpl.load()->shutdown();
    // Before the next manager exists, so that only short calls are counted while
    // the retirement waits for them.
    s_Retired.retire(mgr);

    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    m_pInstance.store(nullptr, std::memory_order_release);
    s_pClosing = nullptr;
    s_ClosingDone.broadcast();
}

// Every call but a creation is counted in before it reads m_pImpl (see TarnRetiredManagers).

void TarnDBConnPoolMgr::setTimingPolicySwitch(bool on)
{
    CountedCall counted;
    m_pImpl.load(std::memory_order_seq_cst)->setTimingPolicySwitch(on);
}

TarnDBConnPool* TarnDBConnPoolMgr::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                    const std::string& dbUser, const std::string& dbPassword,
                                                    const std::string& dbType, unsigned int dbMaxConnCount,
                                                    unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                                    const std::string& dbExtra, int dbTimeout)
{
    CreationCall creation;
    return m_pImpl.load(std::memory_order_seq_cst)
        ->createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount, dbInitConnCount,
                           dbKeepConnCount, dbExtra, dbTimeout);
}

TarnDBConnPool* TarnDBConnPoolMgr::createDBConnPool(const std::string& dbName, const std::string& dbServer,
                                                    const std::string& dbUser, const std::string& dbPassword,
                                                    const std::string& dbType, unsigned int dbMaxConnCount,
                                                    unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                                    const std::string& dbExtra)
{
    CreationCall creation;
    return m_pImpl.load(std::memory_order_seq_cst)
        ->createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount, dbInitConnCount,
                           dbKeepConnCount, dbExtra);
}

TarnDBConnPool* TarnDBConnPoolMgr::getDBConnPool(const std::string& name)
{
    CountedCall counted;
    return m_pImpl.load(std::memory_order_seq_cst)->getDBConnPool(name);
}

TarnTransaction* TarnDBConnPoolMgr::getTransaction(const std::string& name, const ACE_Time_Value* timeout)
{
    CountedCall counted;
    return m_pImpl.load(std::memory_order_seq_cst)->getTransaction(name, timeout);
}

void TarnDBConnPoolMgr::releaseTransaction(const TarnTransaction& trans)
{
    CountedCall counted;
    m_pImpl.load(std::memory_order_seq_cst)->releaseTransaction(trans);
}

int TarnDBConnPoolMgr::getMaxConnSize() const
{
    CountedCall counted;
    return m_pImpl.load(std::memory_order_seq_cst)->getMaxConnSize();
}

int TarnDBConnPoolMgr::ForceReleaseConnection(int mode)
{
    CountedCall counted;
    return m_pImpl.load(std::memory_order_seq_cst)->ForceReleaseConnection(mode);
}

std::vector<TarnPoolStats> TarnDBConnPoolMgr::getAllStats()
{
    CountedCall counted;
    return m_pImpl.load(std::memory_order_seq_cst)->getAllStats();
}

namespace {

[[noreturn]] void throwFailure(const char* operation)
{
    TarnPoolFailure failure = LastFailure::current();
    if (!failure) {
        failure.code = TarnPoolErrorCode::Other;
        failure.text = std::string("TarnDBConnPoolMgr::") + operation + ": null, for no reason known";
    }
    throw TarnPoolError(failure);
}

} // namespace

std::string TarnDBConnPoolMgr::lastError() { return LastFailure::current().text; }

TarnPoolErrorCode TarnDBConnPoolMgr::lastErrorCode()
{
    return static_cast<TarnPoolErrorCode>(LastFailure::t_Code);
}

TarnPoolFailure TarnDBConnPoolMgr::lastFailure() { return LastFailure::current(); }

TarnDBConnPool* TarnDBConnPoolMgr::createDBConnPoolOrThrow(const std::string& dbName, const std::string& dbServer,
                                                           const std::string& dbUser, const std::string& dbPassword,
                                                           const std::string& dbType, unsigned int dbMaxConnCount,
                                                           unsigned int dbInitConnCount,
                                                           unsigned int dbKeepConnCount, const std::string& dbExtra,
                                                           int dbTimeout)
{
    TarnDBConnPool* pool = createDBConnPool(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount,
                                            dbInitConnCount, dbKeepConnCount, dbExtra, dbTimeout);
    if (pool == nullptr)
        throwFailure("createDBConnPool");
    return pool;
}

TarnTransaction* TarnDBConnPoolMgr::getTransactionOrThrow(const std::string& name, const ACE_Time_Value* timeout)
{
    TarnTransaction* trans = getTransaction(name, timeout);
    if (trans == nullptr)
        throwFailure("getTransaction");
    return trans;
}
