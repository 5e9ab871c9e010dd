#ifndef TARN_TESTS_QUIETFRESHMANAGER_H
#define TARN_TESTS_QUIETFRESHMANAGER_H

// For a test that drives the process's manager through server faults: a fresh
// manager, whatever an earlier test left, and no failure lines while it lives (a
// fault writes one per failed borrow). At its end the manager is destroyed again
// and the trace level put back. Declare it after the servers the pools use, so
// that the pools close first.

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

class QuietFreshManager {
public:
    QuietFreshManager() : m_Level(Tarncommon::TraceClient::Instance()->minLevel())
    {
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
        TarnDBConnPoolMgr::destroy();
    }
    ~QuietFreshManager()
    {
        TarnDBConnPoolMgr::destroy();
        Tarncommon::TraceClient::Instance()->setMinLevel(m_Level);
    }

    QuietFreshManager(const QuietFreshManager&) = delete;
    QuietFreshManager& operator=(const QuietFreshManager&) = delete;

private:
    Tarncommon::_ETraceLevel m_Level;
};

#endif
