// Validation after idle keeps a borrower's time limit: behind a network cut, where
// every validation waits out its time-out and every connect fails, a borrower does
// not validate one idle connection after another past its limit. It is back within
// its limit, one validation time-out and one connect.

#include "ModelDriver.h"
#include "PoolInternals.h"
#include "ScriptedDriver.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const milliseconds kSlack(750);
#else
const milliseconds kSlack(250);
#endif

struct LimitCase {
    const char* name;
    int limitMs;
    int validateTimeoutMs;
    unsigned int idle;
};

class ValidationLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ValidationLimit, ABorrowerBehindACutIsBackWithinItsLimitAndOneValidation)
{
    const LimitCase& c = GetParam();
    auto driver = std::make_shared<ModelDriver>(1);
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    Tarncommon::TraceClient* trace = Tarncommon::TraceClient::Instance();
    const Tarncommon::_ETraceLevel level = trace->minLevel();
    trace->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
    {
        TarnDBConnPool pool;
        TarnPoolGuards guards;
        guards.validateIdleMs = 1;
        guards.validateTimeoutMs = c.validateTimeoutMs;
        pool.setGuards(guards);
        ASSERT_EQ(pool.database("pooldb", "srv", "u", "p", "oracle", c.idle, c.idle, 0, ""), 0);
        std::this_thread::sleep_for(milliseconds(5));

        driver->setCut(true);
        ACE_Time_Value limit(0, c.limitMs * 1000);
        const Clock::time_point start = Clock::now();
        TarnTransaction* trans = nullptr;
        try {
            trans = pool.getTransaction(&limit);
        } catch (SAException&) {
            // The failed connects may end it with their error: what counts is when.
        }
        const milliseconds took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(trans, nullptr);
        EXPECT_LE(took, milliseconds(c.limitMs + c.validateTimeoutMs) + kSlack) << "validated past its limit";
        EXPECT_EQ(pool.getUsedTransCount(), 0);
        driver->setCut(false);
    }
    trace->setMinLevel(level);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ValidationLimit,
                         ::testing::Values(LimitCase{"Short", 100, 500, 8}, LimitCase{"Zero", 0, 300, 6},
                                           LimitCase{"LongerThanAValidation", 400, 200, 10}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

} // namespace
