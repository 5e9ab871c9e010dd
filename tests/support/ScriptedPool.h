#ifndef TARN_TESTS_SCRIPTEDPOOL_H
#define TARN_TESTS_SCRIPTEDPOOL_H

// A pool on a scripted driver, set up through the implementation's own `database`,
// and a guard for the test clock. For tests of what a pool does to its slots.
//
//     ScriptedPool p;
//     ASSERT_EQ(p.setUp(10, 5, 2), 0);
//     TarnTransaction* t = p.borrow();
//     p.impl().handle();

#include "PoolInternals.h"
#include "ScriptedDriver.h"

#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <ace/Time_Value.h>

#include <cstdio>
#include <memory>
#include <string>

// Moves the calendar clock for the lifetime of the guard, then puts it back to 0.
class ClockOffset {
public:
    explicit ClockOffset(__int64 seconds = 0) { TarnCompat::setCalendarOffset(seconds); }
    ~ClockOffset() { TarnCompat::setCalendarOffset(0); }
    void set(__int64 seconds) { TarnCompat::setCalendarOffset(seconds); }

    ClockOffset(const ClockOffset&) = delete;
    ClockOffset& operator=(const ClockOffset&) = delete;
};

struct ScriptedPool {
    static constexpr const char* kDBName = "pooldb";
    // The idle limit every pool here runs with, whatever DBPOOL_TIMEINTERVAL says.
    static constexpr int kTimeInterval = 600;

    // Members go in reverse: the pool (and its handles) before the driver is removed.
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    const char* type;
    ScopedDriverInstall install;
    TarnDBConnPool pool;

    // An Oracle pool unless told otherwise ("sqlserver" for one that sends USE).
    explicit ScriptedPool(SAClient_t client = SA_Client_Oracle, const char* typeName = "oracle")
        : type(typeName), install(client, driver)
    {
        TarnPoolInspector::setTimeInterval(pool, kTimeInterval);
    }

    TarnDBConnPoolImpl& impl() { return TarnPoolInspector::impl(pool); }

    int setUp(unsigned int max, unsigned int init, unsigned int keep, int timeout = 0)
    {
        return impl().database(kDBName, "scripted-server", "user", "secret", type, max, init, keep, "", timeout);
    }

    // Lends a handle or gives null; never waits.
    TarnTransaction* borrow()
    {
        ACE_Time_Value none(0);
        return impl().getTransaction(&none);
    }

    TransSlot slot(std::size_t i) { return TarnPoolInspector::slot(pool, i); }
    std::size_t slots() { return TarnPoolInspector::slotCount(pool); }
};

// The text "%p" gives for p, as the pool's trace lines write it.
inline std::string pointerText(const void* p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

#endif
