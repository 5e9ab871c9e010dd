#ifndef TARN_TESTS_FRESHMANAGER_H
#define TARN_TESTS_FRESHMANAGER_H

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <cstdlib>

// A manager of the test's own, from a fresh instance() to a destroy() at the end.
// Its timer trims nothing behind the test's back, and destroy() waits for no
// handle a case left lent.
class FreshManager {
public:
    FreshManager()
    {
        setenv("DBPOOL_SHUTDOWN_WAIT", "0", 1);
        TarnDBConnPoolMgr::destroy();
        m_pMgr = TarnDBConnPoolMgr::instance();
        m_pMgr->setTimingPolicySwitch(false);
    }
    ~FreshManager()
    {
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_SHUTDOWN_WAIT");
    }

    TarnDBConnPoolMgr* get() const { return m_pMgr; }

    FreshManager(const FreshManager&) = delete;
    FreshManager& operator=(const FreshManager&) = delete;

private:
    TarnDBConnPoolMgr* m_pMgr;
};

#endif
