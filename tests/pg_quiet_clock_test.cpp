// The clock of the PostgreSQL liveness windows: a span measured in its stamps is
// never longer than asked and not much shorter, once its rate is known; a thread
// held up in the middle of the calibration, as a preemption on a loaded CPU
// would, does not change that, nor does a fork() in the middle of it; and a
// terminated backend is seen dead however the calibration was held up.

#include "PgConnection.h"
#include "PgQuietClock.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pgbackend::PgQuietClock;
using Clock = std::chrono::steady_clock;
using Gap = PgQuietClock::Gap;
using namespace std::chrono_literals;

void spin(Clock::duration d)
{
    const Clock::time_point until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

// Calibrates as the liveness checks do, a few milliseconds apart; false when
// the rate is still unknown after limit.
bool calibrate(std::chrono::milliseconds limit = 3000ms)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!PgQuietClock::calibrated() && Clock::now() < end) {
        PgQuietClock::calibrate();
        std::this_thread::sleep_for(3ms);
    }
    return PgQuietClock::calibrated();
}

// Whether a span of about 5 ms between two stamps measures as it really was: not
// within a span as long as the least it lasted, within one 3 % longer than the
// most it lasted. A loaded machine may take a few tries to keep the two close.
::testing::AssertionResult measuresRight()
{
    for (int i = 0; i < 50; ++i) {
        const Clock::time_point outerStart = Clock::now();
        const PgQuietClock::Stamp a = PgQuietClock::now();
        const Clock::time_point innerStart = Clock::now();
        spin(5ms);
        const Clock::time_point innerEnd = Clock::now();
        const PgQuietClock::Stamp b = PgQuietClock::now();
        const Clock::time_point outerEnd = Clock::now();
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        const auto least = duration_cast<microseconds>(innerEnd - innerStart);
        const auto most = duration_cast<microseconds>(outerEnd - outerStart) + 1us;
        if (most - least > 200us)
            continue;
        if (PgQuietClock::within(a, b, least))
            return ::testing::AssertionFailure() << "a span of at least " << least.count()
                                                 << " µs measured as shorter";
        const auto longer = microseconds(most.count() * 103 / 100);
        if (!PgQuietClock::within(a, b, longer))
            return ::testing::AssertionFailure() << "a span of at most " << most.count() << " µs measured as "
                                                 << longer.count() << " µs or more";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no two stamps 5 ms apart read close enough together";
}

// The stall the test injects: at which gap, in which sample (0 the first), how long.
struct Injected {
    Gap gap;
    int sample;
    std::chrono::microseconds length;
    bool everySample = false;
};
std::atomic<const Injected*> s_Injected{nullptr};
std::atomic<int> s_Seen{0};

void injectedStall(Gap gap)
{
    const Injected* i = s_Injected.load();
    if (i == nullptr || gap != i->gap)
        return;
    const int seen = s_Seen.fetch_add(1);
    if (i->everySample || seen == i->sample)
        spin(i->length);
}

// A fresh start of the clock with one stall injected, for one test's length.
class StalledCalibration {
public:
    explicit StalledCalibration(const Injected& i)
    {
        PgQuietClock::forget();
        s_Seen = 0;
        s_Injected = &i;
        PgQuietClock::setStall(injectedStall);
    }
    ~StalledCalibration()
    {
        PgQuietClock::setStall(nullptr);
        s_Injected = nullptr;
    }
    StalledCalibration(const StalledCalibration&) = delete;
    StalledCalibration& operator=(const StalledCalibration&) = delete;
};

TEST(PgQuietClock, ASpanThatPassedIsNotFreshAndOneThatDidNotIs)
{
    PgQuietClock::forget();
    ASSERT_TRUE(calibrate());
    // The real gap between the stamps is at least the wait.
    for (auto wait : {210us, 400us, 2000us}) {
        const PgQuietClock::Stamp then = PgQuietClock::now();
        spin(wait);
        EXPECT_FALSE(PgQuietClock::within(then, PgQuietClock::now(), 200us)) << wait.count() << " µs";
    }
    // The real gap is at most the bracket; a loaded machine may take a few tries
    // to keep it short.
    bool shortSeen = false;
    for (int i = 0; i < 100 && !shortSeen; ++i) {
        const Clock::time_point start = Clock::now();
        const PgQuietClock::Stamp then = PgQuietClock::now();
        spin(120us);
        const PgQuietClock::Stamp at = PgQuietClock::now();
        if (Clock::now() - start >= 190us)
            continue;
        shortSeen = true;
        EXPECT_TRUE(PgQuietClock::within(then, at, 200us));
        // A stamp that looks later than the moment compared is never fresh.
        EXPECT_FALSE(PgQuietClock::within(at, then, 200us));
    }
    EXPECT_TRUE(shortSeen);
    EXPECT_TRUE(measuresRight());
}

TEST(PgQuietClock, AThreadHeldUpInTheMiddleOfASampleLeavesTheRateRight)
{
    const Injected cases[] = {
        {Gap::BeforeClock, 0, 50ms},
        {Gap::BeforeClock, 0, 300ms},
        {Gap::AfterClock, 0, 300ms},
        {Gap::BeforeClock, 1, 300ms},
        {Gap::AfterClock, 2, 50ms},
        {Gap::BeforeClock, 0, 5ms},
    };
    for (const Injected& c : cases) {
        SCOPED_TRACE(std::string(c.gap == Gap::BeforeClock ? "before" : "after") + " the clock's read of sample " +
                     std::to_string(c.sample) + ", " + std::to_string(c.length.count()) + " µs");
        StalledCalibration stalled(c);
        ASSERT_TRUE(calibrate());
        if (!PgQuietClock::onCounter())
            continue; // the monotonic clock's stamps: nothing to calibrate
        EXPECT_TRUE(measuresRight());
    }
}

TEST(PgQuietClock, AMachineThatCannotReadTheTwoClocksTogetherUsesTheMonotonicOne)
{
    // Every sample held up: none is ever kept.
    const Injected everySample{Gap::BeforeClock, 0, 50us, true};
    StalledCalibration stalled(everySample);
    const Clock::time_point end = Clock::now() + 10s;
    while (PgQuietClock::onCounter() && Clock::now() < end)
        PgQuietClock::calibrate();
    EXPECT_FALSE(PgQuietClock::onCounter());
    EXPECT_TRUE(PgQuietClock::calibrated());
    EXPECT_TRUE(measuresRight());
}

// A child forked while another thread of its parent was in the middle of the
// calibration has no such thread: it calibrates all the same.
TEST(PgQuietClock, AChildForkedInTheMiddleOfACalibrationCalibrates)
{
    const Injected cases[] = {{Gap::BeforeClock, 0, 500ms}, {Gap::Storing, 0, 500ms}};
    for (const Injected& c : cases) {
        SCOPED_TRACE(c.gap == Gap::Storing ? "storing a sample" : "taking a sample");
        StalledCalibration stalled(c);
        std::thread held([] { PgQuietClock::calibrate(); });
        ASSERT_TRUE(PgTestEnv::waitUntil([] { return s_Seen.load() > 0; }, 5000ms));
        if (!PgQuietClock::onCounter()) {
            held.join();
            continue;
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PgQuietClock::setStall(nullptr);
            ::_exit(calibrate(2000ms) && measuresRight() ? 0 : 1);
        }
        held.join();
        int status = 0;
        const bool ended = PgTestEnv::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the child is stuck";
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not calibrate right";
    }
}

// The liveness check trusts a socket found quiet within the last 200 µs: a
// calibration that measured that window too long would take a terminated
// backend for alive.
TEST(PgQuietClock, ATerminatedBackendIsSeenDeadHoweverTheCalibrationWasHeldUp)
{
    TARN_REQUIRE_PG();
    const Injected cases[] = {{Gap::BeforeClock, 0, 50ms}, {Gap::BeforeClock, 0, 500ms}};
    for (const Injected& c : cases) {
        SCOPED_TRACE(std::to_string(c.length.count()) + " µs before the clock's read of the first sample");
        StalledCalibration stalled(c);
        const std::string app = PgTestEnv::uniqueName("stalled");
        const std::string server = "host=" + PgTestEnv::host() + " port=" + std::to_string(PgTestEnv::port()) +
                                   " dbname=" + PgTestEnv::database() + " user=" + PgTestEnv::superuser();
        const std::string info = server + " application_name=" + app;
        // Opened beforehand: the backends are ended a moment after the checks.
        std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb(server.c_str()), PQfinish);
        ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
        std::vector<std::unique_ptr<pgbackend::PgConnection>> conns;
        std::vector<int> sockets;
        for (int i = 0; i < 20; ++i) {
            PGconn* pg = PQconnectdb(info.c_str());
            ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
            sockets.push_back(PQsocket(pg));
            conns.push_back(std::make_unique<pgbackend::PgConnection>(pg, pgbackend::PgConnection::Target::Any));
        }
        // The checks calibrate the clock as they find the sockets quiet.
        const Clock::time_point end = Clock::now() + 5s;
        while (!PgQuietClock::calibrated() && Clock::now() < end) {
            for (auto& conn : conns)
                ASSERT_TRUE(conn->isAlive());
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(PgQuietClock::calibrated());
        for (auto& conn : conns)
            ASSERT_TRUE(conn->isAlive());
        const std::string terminate = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
                                app + "'";
        PGresult* ended = PQexec(admin.get(), terminate.c_str());
        ASSERT_STREQ(PQgetvalue(ended, 0, 0), "20") << PQerrorMessage(admin.get());
        PQclear(ended);
        // Each server's goodbye has come, unread: the checks must find it.
        for (int fd : sockets) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
        }
        int alive = 0;
        for (auto& conn : conns)
            alive += conn->isAlive() ? 1 : 0;
        EXPECT_EQ(alive, 0);
    }
}

} // namespace
