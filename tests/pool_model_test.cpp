// The randomized model test of the pool. Many threads borrow with random limits
// (none, 0, short, long), work, give back (some inside a transaction) and hold
// several handles at once, while a chaos thread resizes, forces releases, runs
// maintenance ticks, kills connections, and now and then holds back every
// borrower that holds nothing for a few tens of milliseconds (a lull, after
// which no return makes good a wake-up that the last ones failed to send) or
// has every lending held 10 to 30 ms (returns are few then), and
// the driver fails connects, makes them hang or come back not connected, lets
// validations go unanswered, and makes statements, "USE" and the pool's own
// rollbacks hang until their bound; network cuts come, half of them after a
// quiet spell, when every idle handle is due for a validation that goes
// unanswered. Some rounds queue many borrowers over few slots with patient
// limits; in some, borrowers pause after a share of their returns, compute
// while they hold a handle (a woken waiter then waits for a CPU), or close the
// idle connections after a return. Each
// round ends quietly, with a close while borrowers are inside, or with the
// manager's destroy() while borrowers are inside. A monitor checks the
// invariants every millisecond, and every call checks its own result:
//   - no handle is lent to two borrowers at once, no connection has two users,
//     none is closed while its handle is lent (either ends the run at once:
//     what the pool holds can no longer be trusted);
//   - no borrower sleeps, by the lender's own record, while a handle or a room
//     it could take lies there and no wake-up is on its way, for more than a
//     few milliseconds;
//   - a longest waiter asleep past the lender's starvation bound is handed the
//     next return: seen asleep at the head at every look while more returns
//     were counted than slots could still be on their way back, it was passed;
//   - the count of lent handles never exceeds the maximum;
//   - every call is back within its limit, plus one connect if it made a slow
//     one and one validation time-out if a validation or "USE" of its own
//     waited out its bound; a statement within its time-out, a return within
//     the rollback's bound; each bound adds only what its own thread waited
//     for a CPU;
//   - no call starts a second connect, or a second validation or "USE", after
//     its deadline;
//   - nothing is lent once a shutdown has begun;
//   - every handle lent has a living connection, outside any transaction, or its
//     failure is reported;
//   - the statistics snapshot adds up with what the borrowers saw.
//
// TARN_MODEL_SEED replays a run's draws (the interleaving is the machine's);
// TARN_MODEL_SECONDS sets its length (20 by default). The seed is printed first.
// TARN_MODEL_AFFINITY=on|off|both: pools with the thread-affinity guard on, off,
// or (both, the default) on in every other round.

#include "ModelDriver.h"
#include "PoolInternals.h"
#include "ProcessRunQueue.h"
#include "RunQueueDelay.h"
#include "ScriptedDriver.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnTransaction.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const std::int64_t kSlackMs = 750;
#else
const std::int64_t kSlackMs = 250;
#endif
// A borrower may sleep this long beside an idle handle: a returner between setting
// its idle bit and looking at the queue. A woken one that has not run yet may
// take longer, beyond what the program's threads waited for a CPU meanwhile: its
// waker may itself be between letting the queue go and the wake-up.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const std::int64_t kAsleepMs = 60;
const std::int64_t kWokenMs = 300;
#else
const std::int64_t kAsleepMs = 5;
const std::int64_t kWokenMs = 100;
#endif
// A borrower inside the pool when its stop began leaves it within this of the
// stop's end: the way out of the call (20 ms and more were seen on a loaded
// machine; a stop that does not wait lets a connect run on for a second).
const std::int64_t kLeftAfterMs = 100;
const int kShutdownWaitSeconds = 1;
const char* const kPoolName = "modeldb";

// A borrow that waits longer than kPassedOverMs in a calm round while this many
// handles (and a few for each thread) go to others was passed over: the queue
// serves the longest waiter, and hands a return to one asleep for 2 ms.
const std::int64_t kPassedOverMs = 100;
const long kPassedOver = 16;
const long kPassedOverPerThread = 2;
// A longest waiter asleep this long is starving: the lender hands it the next
// return (its kStarvingNs, and a millisecond for the look).
const std::int64_t kStarvingMs = 3;

std::int64_t nowNs() { return ModelDriver::nowNs(); }
// The most handles lent to others while a borrow waited, for the closing line.
std::atomic<long> g_MostPassedOver{0};
std::int64_t msToNs(std::int64_t ms) { return ms * 1000000; }
// Set while the test runs.
TarnTest::ProcessRunQueue* g_ProgramWaits = nullptr;
// The run's seed and the round under way, for a violation that ends the run.
std::uint64_t g_RunSeed = 0;
int g_RoundNumber = 0;

// Whether a call from startNs until now ran past boundNs, beside what its own
// thread (lost) waited for a CPU. why: that wait, for the violation's text.
bool pastBound(std::int64_t startNs, std::int64_t boundNs, const TarnTest::RunQueueClock& lost, std::string& why)
{
    const std::int64_t own = lost.lostNs();
    if (nowNs() - startNs <= boundNs + own)
        return false;
    why = " (" + std::to_string(own / 1000000) + " ms of it waiting for a CPU)";
    return true;
}

enum class Affinity { Off, On, Both };

Affinity runAffinity()
{
    const char* given = std::getenv("TARN_MODEL_AFFINITY");
    const std::string v = given != nullptr ? given : "";
    if (v == "on")
        return Affinity::On;
    if (v == "off")
        return Affinity::Off;
    return Affinity::Both;
}

std::uint64_t runSeed()
{
    const char* given = std::getenv("TARN_MODEL_SEED");
    if (given != nullptr && *given != '\0')
        return std::strtoull(given, nullptr, 10);
    return (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

int runSeconds()
{
    const char* given = std::getenv("TARN_MODEL_SECONDS");
    const int seconds = given != nullptr ? std::atoi(given) : 0;
    return seconds > 0 ? seconds : 20;
}

enum class Ending { Quiet, Close, Destroy };

// What one round draws before it starts.
struct RoundPlan {
    bool throughManager = false;
    bool sendsUse = false;
    bool affinity = false;
    Ending ending = Ending::Quiet;
    unsigned int max = 1;
    unsigned int init = 0;
    unsigned int keep = 0;
    int threads = 1;
    int lengthMs = 500;
    int timeInterval = 600;
    bool validate = false;
    int validateTimeoutMs = 0; // also the bound of the pool's own rollback
    int statementTimeoutMs = 0;
    // Every lending is held at least this long: longer than the first waiters spin,
    // so that returns find them asleep and a borrower that gives back and borrows
    // again at once is there before them.
    int minHoldUs = 0;
    // Many more borrowers than slots, with patient limits and holds longer than
    // the first waiters spin: the queue's head sleeps across several returns, so a
    // wake-up or a hand-over that one of them fails to make is not made good by
    // the waiter's own time-out.
    bool queue = false;
    // After this share of its returns a borrower pauses up to thinkMs before it
    // borrows again, as a server thread between requests: the slot it gave back
    // is not taken back at once by itself, and whoever waits must be served.
    int thinkPct = 0;
    int thinkMs = 0;
    // Borrowers compute while they hold a handle, more of them than CPUs: a waiter
    // woken for a slot waits for a CPU, and the lender meanwhile hands, trims and
    // fills slots around a wake-up still on its way.
    bool busy = false;
    // After this share of its returns a borrower closes the pool's idle connections
    // (ForceReleaseConnection), as an application trimming after a burst: often
    // the one its return just left idle for a waiter woken to take it.
    int trimPct = 0;
    ModelDriver::Settings driver;

    std::string describe() const
    {
        static const char* const endings[] = {"quiet", "close", "destroy"};
        char text[400];
        std::snprintf(text, sizeof text,
                      "%s pool%s%s%s max %u init %u keep %u, %d threads, %d ms, interval %d, validate %s (%d ms), "
                      "statement time-out %d ms, connects fail %d%% unconnected %d%% slow %d%% (%d ms), silent "
                      "validations %d%%, hanging statements %d%% rollbacks %d%% USE %d%%, held %d us or more, "
                      "pauses after %d%% of returns (up to %d ms)%s, trims after %d%%, ends %s",
                      throughManager ? "manager" : "direct", sendsUse ? " with USE" : "",
                      affinity ? " with thread affinity" : "", queue ? " queueing" : "", max, init, keep, threads,
                      lengthMs, timeInterval,
                      validate ? "on" : "off", validateTimeoutMs, statementTimeoutMs, driver.failConnectPct,
                      driver.unconnectedPct, driver.slowConnectPct, driver.slowConnectMs, driver.silentValidationPct,
                      driver.hangingStatementPct, driver.hangingRollbackPct, driver.hangingUsePct, minHoldUs,
                      thinkPct, thinkMs, busy ? ", computing while held" : "", trimPct,
                      endings[static_cast<int>(ending)]);
        return text;
    }
};

RoundPlan drawPlan(std::minstd_rand& r)
{
    auto pick = [&r](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); };
    RoundPlan p;
    p.throughManager = pick(0, 1) == 1;
    p.sendsUse = pick(0, 2) == 0;
    const int ending = pick(0, 9);
    p.ending = ending < 5 ? Ending::Quiet : ending < 8 ? Ending::Close : Ending::Destroy;
    if (p.ending == Ending::Destroy)
        p.throughManager = true;
    p.max = static_cast<unsigned int>(pick(1, 6));
    p.init = static_cast<unsigned int>(pick(0, static_cast<int>(p.max)));
    p.keep = static_cast<unsigned int>(pick(0, static_cast<int>(p.max)));
    p.threads = pick(1, 10);
    p.lengthMs = pick(200, 1500);
    p.timeInterval = pick(0, 2) == 0 ? 0 : 600;
    p.validate = pick(0, 2) == 0;
    p.validateTimeoutMs = pick(20, 150);
    p.driver.failConnectPct = pick(0, 3) == 0 ? pick(1, 30) : 0;
    p.driver.unconnectedPct = pick(0, 2) == 0 ? pick(1, 40) : 0;
    p.driver.slowConnectPct = pick(0, 2) == 0 ? pick(1, 20) : 0;
    // A shutdown round's slow connects outlast the shutdown's wait.
    p.driver.slowConnectMs = p.ending == Ending::Quiet ? pick(5, 120) : kShutdownWaitSeconds * 1500;
    // A direct pool's stop must wait for a borrower still connecting: half of those
    // rounds connect slowly often enough that one is, when the pool closes.
    if (p.ending == Ending::Close && !p.throughManager && pick(0, 1) == 0)
        p.driver.slowConnectPct = std::max(p.driver.slowConnectPct, pick(20, 50));
    p.driver.silentValidationPct = p.validate ? pick(5, 40) : 0;
    p.statementTimeoutMs = pick(0, 1) == 0 ? 0 : pick(5, 60);
    p.driver.hangingStatementPct = pick(0, 2) == 0 ? pick(1, 20) : 0;
    p.driver.hangingRollbackPct = pick(0, 3) == 0 ? pick(1, 20) : 0;
    p.driver.hangingUsePct = p.sendsUse && pick(0, 1) == 0 ? pick(1, 40) : 0;
    p.minHoldUs = pick(0, 2) == 0 ? pick(200, 1000) : 0;
    p.queue = pick(0, 3) == 0;
    if (p.queue) {
        p.max = static_cast<unsigned int>(pick(1, 3));
        p.init = std::min(p.init, p.max);
        p.keep = std::min(p.keep, p.max);
        p.threads = std::min(16, 3 * static_cast<int>(p.max) + pick(2, 6));
        p.minHoldUs = pick(300, 2000);
        // Half of them trim idle connections at every tick and fail new ones, and
        // the caller backs off: the slot emptied must go to a sleeping waiter that
        // may fill it.
        if (pick(0, 1) == 0) {
            p.timeInterval = 0;
            p.driver.failConnectPct = std::max(p.driver.failConnectPct, pick(10, 40));
        }
    }
    if (p.queue || pick(0, 1) == 0) {
        p.thinkPct = pick(10, 50);
        p.thinkMs = pick(3, 20);
    }
    // Not in a round that shuts down: the pool may be gone under the call.
    if (p.ending == Ending::Quiet && pick(0, 2) != 0)
        p.trimPct = pick(10, 50);
    p.busy = pick(0, 2) == 0;
    if (p.busy) {
        p.threads = std::max(p.threads, pick(10, 16));
        p.minHoldUs = std::max(p.minHoldUs, pick(100, 500));
    }
    return p;
}

// Everything the threads of one round share.
class Round {
public:
    Round(const RoundPlan& plan, std::uint64_t seed) : m_Plan(plan), m_Seed(seed), m_Driver(std::make_shared<ModelDriver>(seed))
    {
        m_Driver->configure(plan.driver);
    }

    const RoundPlan& plan() const { return m_Plan; }
    ModelDriver& driver() { return *m_Driver; }
    std::shared_ptr<ModelDriver> driverPtr() { return m_Driver; }

    void violation(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (m_Violations.size() < 20)
            m_Violations.push_back(what);
    }
    // Reports what was found and ends the program at once: after some faults
    // nothing the pool holds can be trusted, and going on would only crash.
    [[noreturn]] void endRun() const
    {
        for (const std::string& v : violations())
            std::fprintf(stderr, "seed %llu, round %d (%s): %s\n", static_cast<unsigned long long>(g_RunSeed),
                         g_RoundNumber, m_Plan.describe().c_str(), v.c_str());
        std::fprintf(stderr, "FATAL: the run ends at this violation\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::vector<std::string> violations() const
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        std::vector<std::string> all = m_Violations;
        for (const std::string& v : m_Driver->violations())
            all.push_back("driver: " + v);
        return all;
    }

    // --- the pool, whichever way it was made
    bool setUp()
    {
        const char* type = m_Plan.sendsUse ? "sqlserver" : "oracle";
        if (m_Plan.throughManager) {
            m_pManaged = TarnDBConnPoolMgr::instance()->createDBConnPool(kPoolName, "model-server", "user", "secret", type,
                                                                         m_Plan.max, m_Plan.init, m_Plan.keep, "", 0);
            m_pPool = m_pManaged;
        } else {
            m_pOwned = std::make_unique<TarnDBConnPool>();
            m_pPool = m_pOwned.get();
        }
        if (m_pPool == nullptr)
            return false;
        TarnPoolGuards guards;
        guards.validateTimeoutMs = m_Plan.validateTimeoutMs;
        guards.statementTimeoutMs = m_Plan.statementTimeoutMs;
        if (m_Plan.validate)
            guards.validateIdleMs = 1;
        guards.threadAffinity = m_Plan.affinity;
        m_pPool->setGuards(guards);
        TarnPoolInspector::setTimeInterval(*m_pPool, m_Plan.timeInterval);
        if (m_pOwned)
            return TarnPoolInspector::impl(*m_pPool).database(kPoolName, "model-server", "user", "secret", type, m_Plan.max,
                                                              m_Plan.init, m_Plan.keep, "", 0) == 0;
        return true;
    }
    TarnDBConnPool& pool() { return *m_pPool; }

    TarnTransaction* borrow(const ACE_Time_Value* limit)
    {
        if (m_Plan.throughManager)
            return TarnDBConnPoolMgr::instance()->getTransaction(kPoolName, limit);
        return m_pPool->getTransaction(limit);
    }
    void giveBack(TarnTransaction& trans)
    {
        if (m_Plan.throughManager)
            TarnDBConnPoolMgr::instance()->releaseTransaction(trans);
        else
            m_pPool->releaseTransaction(trans);
    }

    // --- who holds what
    bool take(TarnTransaction* trans)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        ++m_Borrows;
        return m_Held.insert(trans).second;
    }
    void drop(TarnTransaction* trans)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Held.erase(trans);
        ++m_Returns;
    }
    std::size_t held() const
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Held.size();
    }
    void countError() { m_Errors.fetch_add(1); }
    void countNull() { m_Nulls.fetch_add(1); }

    // --- time
    std::int64_t shutdownStartNs() const { return m_ShutdownStartNs.load(); }
    std::int64_t shutdownDoneNs() const { return m_ShutdownDoneNs.load(); }
    void shutdownStarts() { m_ShutdownStartNs.store(nowNs()); }
    void shutdownDone() { m_ShutdownDoneNs.store(nowNs()); }
    // A direct pool's stop (finalize), in a round that closes it.
    std::int64_t stopStartNs() const { return m_StopStartNs.load(); }
    std::int64_t stopDoneNs() const { return m_StopDoneNs.load(); }
    void stopStarts() { m_StopStartNs.store(nowNs()); }
    void stopDone() { m_StopDoneNs.store(nowNs()); }
    // The longest a statement, or a return that rolls back, may take.
    std::int64_t statementBoundNs() const { return msToNs(m_Plan.statementTimeoutMs + kSlackMs); }
    std::int64_t returnBoundNs() const { return msToNs(m_Plan.validateTimeoutMs + kSlackMs); }
    // The longest a borrow may take beyond its limit, given what it made itself.
    std::int64_t overrunNs(const ModelDriver::Call& call) const
    {
        const int connect = call.slowConnects > 0 ? m_Plan.driver.slowConnectMs : 0;
        const int validation = call.hungValidations > 0 ? m_Plan.validateTimeoutMs : 0;
        return msToNs(connect + validation + kSlackMs);
    }
    // The longest any borrow may take beyond its limit.
    std::int64_t overrunNs() const
    {
        const int connect = m_Plan.driver.slowConnectPct > 0 ? m_Plan.driver.slowConnectMs : 0;
        const int validation = m_Plan.validate || m_Plan.driver.hangingUsePct > 0 ? m_Plan.validateTimeoutMs : 0;
        return msToNs(connect + validation + kSlackMs);
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> stopChaos{false};
    // Until then borrowers that hold nothing borrow nothing: the last returns before
    // it are followed by none, so a wake-up they failed to send is not made good
    // by the next return, and whoever waits meanwhile must be served by them.
    std::atomic<std::int64_t> lullUntilNs{0};
    // Until then every lending is held 10 to 30 ms: returns are few, and a wake-up
    // that one failed to send or pass on is not made good by the next for a while.
    std::atomic<std::int64_t> slowUntilNs{0};

    long borrows() const { std::lock_guard<std::mutex> guard(m_Mutex); return m_Borrows; }
    long returns() const { std::lock_guard<std::mutex> guard(m_Mutex); return m_Returns; }
    long errors() const { return m_Errors.load(); }

    void finish()
    {
        m_pOwned.reset();
        m_pManaged = nullptr;
        m_pPool = nullptr;
    }

private:
    RoundPlan m_Plan;
    std::uint64_t m_Seed;
    std::shared_ptr<ModelDriver> m_Driver;
    std::unique_ptr<TarnDBConnPool> m_pOwned;
    TarnDBConnPool* m_pManaged = nullptr;
    TarnDBConnPool* m_pPool = nullptr;

    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Violations;
    std::set<TarnTransaction*> m_Held;
    long m_Borrows = 0;
    long m_Returns = 0;
    std::atomic<long> m_Errors{0};
    std::atomic<long> m_Nulls{0};
    std::atomic<std::int64_t> m_ShutdownStartNs{0};
    std::atomic<std::int64_t> m_ShutdownDoneNs{0};
    std::atomic<std::int64_t> m_StopStartNs{0};
    std::atomic<std::int64_t> m_StopDoneNs{0};
};

// Checks a handle just lent; false when the borrower must not touch it. lostNs:
// what the borrower waited for a CPU since the borrow began. conn: the state of
// the handle's connection, when the driver made it.
bool checkLent(Round& round, TarnTransaction* trans, std::int64_t startNs, std::int64_t lostNs,
               std::shared_ptr<ModelDriver::Conn>& connState)
{
    const std::int64_t now = nowNs();
    const std::int64_t shutdown = round.shutdownStartNs();
    if (shutdown != 0 && now - shutdown > msToNs(kSlackMs) + lostNs) {
        round.violation("a handle lent " + std::to_string((now - shutdown) / 1000000) + " ms after the shutdown began");
        return false;
    }
    const std::int64_t closed = round.shutdownDoneNs();
    if (closed != 0 && startNs > closed) {
        round.violation("a handle lent to a borrow that began after the pool had closed");
        return false;
    }
    if (!round.take(trans)) {
        // Its other borrower's return, or the pool's own use of the handle, may now
        // touch memory the pool has let go: the run ends here, with what it found.
        round.violation("a handle lent to two borrowers at once");
        round.endRun();
    }
    SAConnection* conn = nullptr;
    try {
        conn = trans->getConnPtr()->ptr();
    } catch (SAException&) {
        round.violation("a handle lent without a connection");
        return true;
    }
    std::shared_ptr<ModelDriver::Conn> state = ModelDriver::stateOf(conn);
    if (!state) {
        round.violation("a handle lent with a connection the driver did not open");
        return true;
    }
    connState = state;
    const std::int64_t killed = state->killedAtNs.load();
    if (killed != 0 && killed < startNs)
        round.violation("connection " + std::to_string(state->id) + " lent dead: it died before the borrow began");
    if (conn->isInTransaction() || state->inTransaction.load())
        round.violation("connection " + std::to_string(state->id) + " lent inside a transaction");
    return true;
}

// A handle lent, and the state of the connection it was lent with.
struct Lent {
    TarnTransaction* trans;
    std::shared_ptr<ModelDriver::Conn> conn;
};

// The pool closes no connection of a handle while it is lent (only a return, a
// maintenance or a shutdown may): one closed meanwhile went with a handle taken
// from its borrower, whose memory may be gone. The run ends before it is touched.
void checkStillLent(Round& round, const Lent& lent, const char* when)
{
    if (lent.conn && !lent.conn->open.load() && round.shutdownStartNs() == 0) {
        round.violation("connection " + std::to_string(lent.conn->id) + " was closed while its handle was lent, " + when);
        round.endRun();
    }
}

// Work on a lent handle: a statement, maybe inside a transaction left open.
void work(Round& round, TarnTransaction& trans, std::minstd_rand& r)
{
    const int what = std::uniform_int_distribution<int>(0, 5)(r);
    SAConnection* conn = nullptr;
    try {
        conn = trans.getConnPtr()->ptr();
    } catch (SAException&) {
        return;
    }
    std::shared_ptr<ModelDriver::Conn> state = ModelDriver::stateOf(conn);
    const std::int64_t start = nowNs();
    const TarnTest::RunQueueClock lost;
    try {
        if (what >= 2 && !trans.begin(""))
            return;
        SACommand command(conn, SAString("UPDATE model SET n = n + 1"));
        command.Execute();
        if (what == 3 && !trans.commit("") && state && state->alive.load())
            round.violation("a commit failed on a living connection");
        if (what == 4)
            trans.rollback("");
        // 2 and 5 give the handle back inside the transaction.
    } catch (SAException& e) {
        // A statement cut off at its time-out fails, and may take its connection along.
        const bool cutOff = e.ErrText().str().find("model statement time-out passed") != std::string::npos;
        if (!cutOff && state && state->alive.load())
            round.violation("a statement failed on a living connection: " + e.ErrText().str());
    }
    std::string why;
    if (round.plan().statementTimeoutMs > 0 && pastBound(start, round.statementBoundNs(), lost, why))
        round.violation("a statement took " + std::to_string((nowNs() - start) / 1000000) + " ms, past its time-out of " +
                        std::to_string(round.plan().statementTimeoutMs) + " ms" + why);
    if (nowNs() < round.slowUntilNs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 30)(r)));
    else if (std::uniform_int_distribution<int>(0, 3)(r) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(r)));
    else if (round.plan().minHoldUs > 0 && round.plan().busy)
        for (const std::int64_t until = nowNs() + round.plan().minHoldUs * 1000; nowNs() < until;) {
        }
    else if (round.plan().minHoldUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(round.plan().minHoldUs));
}

void borrower(Round& round, std::uint32_t seed)
{
    std::minstd_rand r(seed | 1u);
    std::vector<Lent> mine;
    while (!round.stop.load()) {
        // Mostly one at a time; sometimes up to three, to fill the pool.
        // Not in a round that shuts down: a handle held past the shutdown's wait
        // goes with its pool, and the borrower could not tell.
        const bool fills = round.plan().ending == Ending::Quiet && std::uniform_int_distribution<int>(0, 4)(r) == 0;
        const std::size_t want = fills ? 3 : 1;
        while (mine.size() < want && !round.stop.load()) {
            const int kind = std::uniform_int_distribution<int>(0, 4)(r);
            ACE_Time_Value limitValue;
            const ACE_Time_Value* limit = &limitValue;
            std::int64_t limitMs = 0;
            if (round.plan().queue) {
                // Patient: a lost wake-up is not healed by a waiter's time-out.
                switch (kind) {
                case 0: limit = nullptr; break;
                case 1: limitMs = 300; break;
                default: limitMs = 1000; break;
                }
            } else {
                switch (kind) {
                case 0: limit = nullptr; break;
                case 1: limitMs = 0; break;
                case 2: limitMs = 5; break;
                case 3: limitMs = 50; break;
                default: limitMs = 300; break;
                }
            }
            // A borrower without a limit that already holds a handle could wait for itself.
            if (limit == nullptr && !mine.empty())
                limitMs = 50, limit = &limitValue;
            limitValue = ACE_Time_Value(0, static_cast<suseconds_t>(limitMs * 1000));
            const std::int64_t start = nowNs();
            const TarnTest::RunQueueClock lost;
            TarnTransaction* trans = nullptr;
            const ModelDriver::CallScope scope(limit != nullptr ? msToNs(limitMs) : -1);
            const long othersBefore = round.borrows();
            bool threw = false;
            try {
                trans = round.borrow(limit);
            } catch (SAException&) {
                round.countError();
                threw = true;
            }
            const std::int64_t took = nowNs() - start;
            const std::int64_t lostNs = lost.lostNs();
            const ModelDriver::Call& call = scope.call();
            std::string why;
            if (limit != nullptr && pastBound(start, msToNs(limitMs) + round.overrunNs(call), lost, why))
                round.violation("a borrow with a limit of " + std::to_string(limitMs) + " ms took " +
                                std::to_string(took / 1000000) + " ms" + why + ", with " +
                                std::to_string(call.connects) + " connects (" + std::to_string(call.slowConnects) +
                                " slow) and " + std::to_string(call.validations) + " validations or \"USE\" (" +
                                std::to_string(call.hungValidations) + " unanswered)");
            if (!call.late.empty())
                round.violation("a borrow with a limit of " + std::to_string(limitMs) + " ms: " + call.late);
            // A shutdown, and a pool's stop, wait for every borrower inside the pool
            // before they are over. (One that began later may have met a manager
            // built afresh.)
            const bool destroyed = round.plan().ending == Ending::Destroy;
            const std::int64_t beganNs = destroyed ? round.shutdownStartNs() : round.stopStartNs();
            const std::int64_t doneNs = destroyed ? round.shutdownDoneNs() : round.stopDoneNs();
            if (doneNs != 0 && start < beganNs && nowNs() - doneNs > msToNs(kLeftAfterMs) + lostNs)
                round.violation("a borrow left the pool " + std::to_string((nowNs() - doneNs) / 1000000) + " ms after " +
                                (destroyed ? "the manager's shutdown" : "the pool's stop") + " was over");
            // Only a borrow that spent its time waiting: one that validated a silent
            // connection or connected meanwhile held a slot, or paused, while others borrowed.
            if (!threw && round.shutdownStartNs() == 0 && call.connects == 0 && call.hungValidations == 0 &&
                took - lostNs > msToNs(kPassedOverMs)) {
                const long others = round.borrows() - othersBefore;
                long most = g_MostPassedOver.load();
                while (others > most && !g_MostPassedOver.compare_exchange_weak(most, others)) {
                }
                if (others > kPassedOver + kPassedOverPerThread * round.plan().threads)
                    round.violation("a borrow " +
                                    (limit != nullptr ? "with a limit of " + std::to_string(limitMs) + " ms" : "without a limit") +
                                    " waited " + std::to_string(took / 1000000) + " ms while " + std::to_string(others) +
                                    " handles were lent to others");
            }
            if (trans == nullptr) {
                round.countNull();
                // A caller that met an error often backs off before it tries again,
                // and does not take back at once the room its failed connect left.
                if (threw && std::uniform_int_distribution<int>(0, 3)(r) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 20)(r)));
                break;
            }
            std::shared_ptr<ModelDriver::Conn> connState;
            if (!checkLent(round, trans, start, lostNs, connState))
                continue; // never touched again: it may belong to a pool that is gone
            mine.push_back(Lent{trans, connState});
        }
        for (const Lent& lent : mine) {
            checkStillLent(round, lent, "before its work");
            work(round, *lent.trans, r);
            checkStillLent(round, lent, "before its return");
            round.drop(lent.trans);
            const std::int64_t start = nowNs();
            const TarnTest::RunQueueClock lost;
            round.giveBack(*lent.trans);
            std::string why;
            if (pastBound(start, round.returnBoundNs(), lost, why))
                round.violation("a return took " + std::to_string((nowNs() - start) / 1000000) + " ms" + why);
        }
        mine.clear();
        if (round.plan().trimPct > 0 && std::uniform_int_distribution<int>(0, 99)(r) < round.plan().trimPct)
            TarnPoolInspector::impl(round.pool()).ForceReleaseConnection(1);
        if (round.plan().thinkPct > 0 && std::uniform_int_distribution<int>(0, 99)(r) < round.plan().thinkPct)
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(500, round.plan().thinkMs * 1000)(r)));
        while (!round.stop.load() && nowNs() < round.lullUntilNs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void chaos(Round& round, std::uint32_t seed)
{
    std::minstd_rand r(seed | 1u);
    while (!round.stopChaos.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 3000)(r)));
        TarnDBConnPoolImpl& impl = TarnPoolInspector::impl(round.pool());
        switch (std::uniform_int_distribution<int>(0, 9)(r)) {
        case 0:
        case 1:
        case 2:
            round.driver().killOne(r);
            break;
        case 3:
        case 4:
            impl.handle();
            break;
        case 5:
            impl.ForceReleaseConnection(std::uniform_int_distribution<int>(0, 1)(r));
            break;
        case 7:
            // A network cut for a stretch, in a round that validates. Half of them
            // come after a quiet spell: every idle handle is due for a validation
            // that will not be answered, and the borrowers, short limits among
            // them, come back into the cut at once and meet several such handles.
            if (round.plan().validate && std::uniform_int_distribution<int>(0, 2)(r) == 0) {
                const bool afterQuiet = std::uniform_int_distribution<int>(0, 1)(r) == 0;
                if (afterQuiet) {
                    const std::int64_t until = nowNs() + msToNs(100);
                    round.lullUntilNs.store(until + msToNs(100));
                    while (round.held() != 0 && nowNs() < until && !round.stopChaos.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                round.driver().setCut(true);
                if (afterQuiet)
                    round.lullUntilNs.store(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(r)));
                round.driver().setCut(false);
            }
            break;
        case 8:
            if (std::uniform_int_distribution<int>(0, 3)(r) == 0)
                round.lullUntilNs.store(nowNs() + msToNs(std::uniform_int_distribution<int>(30, 60)(r)));
            break;
        case 9:
            if (std::uniform_int_distribution<int>(0, 7)(r) == 0)
                round.slowUntilNs.store(nowNs() + msToNs(std::uniform_int_distribution<int>(50, 150)(r)));
            break;
        case 6: {
            const unsigned int max = static_cast<unsigned int>(impl.getTransactionPoolSize());
            if (max < 8 && std::uniform_int_distribution<int>(0, 3)(r) == 0)
                impl.resizePoolSize(max + 1, 0, 0, 0);
            break;
        }
        default:
            break;
        }
    }
}

// Samples the pool: lent never above the maximum, and, from the lender's own
// record, no borrower asleep beside an idle handle or a room for a new one that
// it could take. Asleep with no wake-up on its way, a few milliseconds are a
// violation, beyond what the monitor itself waited for a CPU; woken and not yet
// running, beyond what all the program's threads waited for one as well.
void monitor(Round& round)
{
    std::int64_t sinceNs = 0;
    std::int64_t lostSinceNs = 0;
    // The starving head being watched (when it joined the queue, 0: none), and
    // the returns counted when it was first seen starving.
    std::int64_t starvingSinceNs = 0;
    std::uint64_t returnsThen = 0;
    std::int64_t emptySinceNs = 0;
    while (!round.stopChaos.load()) {
        const TarnPoolStats s = round.pool().getStats();
        const std::size_t held = round.held();
        // The chaos only raises the maximum: read after the count, it bounds it. The
        // snapshot's may be older than the count, and a handle lent after a rise
        // would look like one too many.
        const std::size_t maxAfter = static_cast<std::size_t>(round.pool().getTransactionPoolSize());
        if (s.lent > s.maxConnections)
            round.violation("lent " + std::to_string(s.lent) + " above the maximum " + std::to_string(s.maxConnections));
        if (held > maxAfter)
            round.violation("borrowers hold " + std::to_string(held) + " handles, above the maximum " +
                            std::to_string(maxAfter));
        const int record = round.shutdownStartNs() == 0 ? TarnPoolInspector::neglectedWaiters(round.pool()) : 0;
        const std::int64_t now = nowNs();
        // Asleep beside an empty slot only: every give-back of an empty slot hands
        // it to a waiter that may fill it under the queue's mutex, so no window of
        // a return explains it. Seen at two looks in a row, it is a violation.
        if (record != 3) {
            emptySinceNs = 0;
        } else if (emptySinceNs == 0) {
            emptySinceNs = now;
        } else {
            round.violation("borrowers that may connect asleep for " + std::to_string((now - emptySinceNs) / 1000000) +
                            " ms beside an empty slot, " + std::to_string(s.lent) + " of " +
                            std::to_string(s.maxConnections) + " lent, " + std::to_string(s.waiters) + " waiting");
            emptySinceNs = 0;
        }
        const int neglect = record == 3 ? 2 : record;
        if (neglect == 0) {
            sinceNs = 0;
        } else if (sinceNs == 0) {
            sinceNs = now;
            lostSinceNs = TarnTest::runQueueDelayNs();
        } else {
            std::int64_t allowed =
                msToNs(neglect == 2 ? kAsleepMs : kWokenMs) + (TarnTest::runQueueDelayNs() - lostSinceNs);
            if (neglect == 1 && now - sinceNs > allowed && g_ProgramWaits != nullptr)
                allowed += g_ProgramWaits->lostBetweenNs(sinceNs, now);
            if (now - sinceNs > allowed) {
                round.violation(std::string(neglect == 2 ? "borrowers asleep" : "borrowers woken and not running") +
                                " for " + std::to_string((now - sinceNs) / 1000000) + " ms beside " +
                                std::to_string(s.idle) + " idle handles, " + std::to_string(s.lent) + " of " +
                                std::to_string(s.maxConnections) + " lent, " + std::to_string(s.waiters) +
                                " waiting");
                sinceNs = 0;
            }
        }
        // A starving longest waiter is handed the next return. Seen asleep at the
        // head at every look, starving, while more returns were counted than the
        // slots that could still be on their way back at the last look, it was
        // passed by a return that had finished.
        const TarnPoolInspector::QueueHead head = TarnPoolInspector::queueHead(round.pool());
        const std::size_t maxNow = static_cast<std::size_t>(round.pool().getTransactionPoolSize());
        if (round.shutdownStartNs() != 0 || head.queuedAtNs == 0 || !head.asleep ||
            nowNs() - head.queuedAtNs < msToNs(kStarvingMs)) {
            starvingSinceNs = 0;
        } else if (starvingSinceNs != head.queuedAtNs) {
            starvingSinceNs = head.queuedAtNs;
            returnsThen = head.returns;
        } else if (head.returns - returnsThen > maxNow) {
            round.violation("the longest waiter, asleep in the queue for " +
                            std::to_string((nowNs() - head.queuedAtNs) / 1000000) + " ms, was passed by " +
                            std::to_string(head.returns - returnsThen) + " returns with " + std::to_string(maxNow) +
                            " slots");
            starvingSinceNs = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Borrowers without a limit that a fault leaves asleep for ever cannot be joined:
// what was found is reported and the program ends.
void joinAll(Round& round, std::vector<std::thread>& threads, std::int64_t limitMs)
{
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
        const std::int64_t until = nowNs() + msToNs(limitMs);
        while (!joined.load() && nowNs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (joined.load())
            return;
        std::fprintf(stderr, "HANG: borrowers still inside the pool %lld ms after the round ended\n",
                     static_cast<long long>(limitMs));
        for (const std::string& v : round.violations())
            std::fprintf(stderr, "  %s\n", v.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    });
    for (std::thread& t : threads)
        t.join();
    joined.store(true);
    watchdog.join();
}

// Runs one round; returns its violations.
std::vector<std::string> runRound(const RoundPlan& plan, std::uint64_t seed)
{
    Round round(plan, seed);
    ScopedDriverInstall install(plan.sendsUse ? SA_Client_SQLServer : SA_Client_Oracle, round.driverPtr());
    if (plan.throughManager) {
        setenv("DBPOOL_SHUTDOWN_WAIT", std::to_string(kShutdownWaitSeconds).c_str(), 1);
        TarnDBConnPoolMgr::destroy();
        TarnDBConnPoolMgr::instance()->setTimingPolicySwitch(false);
    }
    // The set-up's own connects may fail by design; a round whose set-up failed
    // checks only that nothing was lent.
    const ModelDriver::Settings settings = plan.driver;
    ModelDriver::Settings calm = settings;
    calm.failConnectPct = 0;
    calm.unconnectedPct = 0;
    calm.slowConnectPct = 0;
    round.driver().configure(calm);
    if (!round.setUp()) {
        round.finish();
        if (plan.throughManager)
            TarnDBConnPoolMgr::destroy();
        return {"the pool could not be set up on a calm driver"};
    }
    round.driver().configure(settings);

    std::minstd_rand r(static_cast<std::uint32_t>(seed) | 1u);
    std::vector<std::thread> threads;
    for (int i = 0; i < plan.threads; ++i)
        threads.emplace_back(borrower, std::ref(round), static_cast<std::uint32_t>(r()));
    std::thread chaosThread(chaos, std::ref(round), static_cast<std::uint32_t>(r()));
    std::thread monitorThread(monitor, std::ref(round));

    std::this_thread::sleep_for(std::chrono::milliseconds(plan.lengthMs));

    const std::int64_t bound = msToNs(kShutdownWaitSeconds * 1000) + round.overrunNs() + round.returnBoundNs() +
                               msToNs(plan.driver.slowConnectMs);
    auto stopHelpers = [&] {
        round.stopChaos.store(true);
        chaosThread.join();
        monitorThread.join();
    };
    auto stopBorrowers = [&] {
        round.stop.store(true);
        joinAll(round, threads, 10000 + 4 * kSlackMs);
    };
    if (plan.ending == Ending::Quiet) {
        // The monitor watches the borrowers to the end.
        stopBorrowers();
        stopHelpers();
    } else {
        // A direct pool closes, where it can, while a borrower is connecting slowly
        // inside it: the pool's stop must then wait for it (a second at most).
        if (plan.ending == Ending::Close && !plan.throughManager && plan.driver.slowConnectPct > 0) {
            const std::int64_t until = nowNs() + msToNs(1000);
            while (round.driver().slowConnectsInFlight() == 0 && nowNs() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The chaos thread and the monitor stop first: they call the pool as a
        // manager's tick would, which a closing pool answers, but not once it is gone.
        stopHelpers();
        round.shutdownStarts();
        const std::int64_t start = nowNs();
        const TarnTest::RunQueueClock lost;
        if (plan.ending == Ending::Close)
            TarnPoolInspector::impl(round.pool()).close();
        else
            TarnDBConnPoolMgr::destroy();
        const std::int64_t took = nowNs() - start;
        round.shutdownDone();
        std::string why;
        if (pastBound(start, bound, lost, why))
            round.violation("the shutdown took " + std::to_string(took / 1000000) + " ms" + why);
        if (plan.ending == Ending::Close && !plan.throughManager) {
            // The pool's stop, as its deletion begins it, once every handle is back
            // (it deletes them) and while borrowers may still be connecting: it
            // waits for every one that is inside the pool.
            const std::int64_t until = nowNs() + msToNs(2000);
            while (round.held() != 0 && nowNs() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (round.held() == 0) {
                round.stopStarts();
                TarnPoolInspector::impl(round.pool()).finalize();
                round.stopDone();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopBorrowers();
    }

    std::vector<std::string> found = round.violations();
    if (plan.ending == Ending::Quiet) {
        const TarnPoolStats s = round.pool().getStats();
        if (s.lent != 0 || s.waiters != 0)
            found.push_back("after the round: lent " + std::to_string(s.lent) + ", waiters " + std::to_string(s.waiters));
        if (static_cast<long>(s.borrows) != round.borrows() || static_cast<long>(s.returns) != round.returns() ||
            static_cast<long>(s.borrowErrors) != round.errors())
            found.push_back("statistics: borrows " + std::to_string(s.borrows) + " (saw " + std::to_string(round.borrows()) +
                            "), returns " + std::to_string(s.returns) + " (saw " + std::to_string(round.returns()) +
                            "), errors " + std::to_string(s.borrowErrors) + " (saw " + std::to_string(round.errors()) + ")");
        if (s.connectionsClosed.total() > s.connectionsOpened + plan.init)
            found.push_back("statistics: more connections closed than opened");
    }
    round.finish();
    if (plan.throughManager) {
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_SHUTDOWN_WAIT");
    }
    return found;
}

TEST(PoolModel, InvariantsHoldUnderRandomInterleavings)
{
    const std::uint64_t seed = runSeed();
    g_RunSeed = seed;
    const int seconds = runSeconds();
    const Affinity affinity = runAffinity();
    static const char* const affinities[] = {"off", "on", "both"};
    std::printf("model seed: %llu (TARN_MODEL_SEED=%llu replays its draws), %d s, thread affinity %s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), seconds,
                affinities[static_cast<int>(affinity)]);
    std::fflush(stdout);

    Tarncommon::TraceClient* trace = Tarncommon::TraceClient::Instance();
    const Tarncommon::_ETraceLevel level = trace->minLevel();
    trace->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
    TarnTest::ProcessRunQueue programWaits;
    g_ProgramWaits = &programWaits;

    std::minstd_rand master(static_cast<std::uint32_t>(seed ^ (seed >> 32)) | 1u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rounds = 0;
    bool failed = false;
    while (std::chrono::steady_clock::now() < end && !failed) {
        const std::uint64_t roundSeed = (static_cast<std::uint64_t>(master()) << 32) | master();
        RoundPlan plan = drawPlan(master);
        plan.affinity = affinity == Affinity::On || (affinity == Affinity::Both && rounds % 2 == 1);
        g_RoundNumber = rounds + 1;
        const std::vector<std::string> found = runRound(plan, roundSeed);
        ++rounds;
        for (const std::string& f : found) {
            ADD_FAILURE() << "seed " << seed << ", round " << rounds << " (" << plan.describe() << "): " << f;
            failed = true;
        }
    }
    g_ProgramWaits = nullptr;
    trace->setMinLevel(level);
    std::printf("model: %d rounds; at most %ld handles lent to others while a borrow waited\n", rounds,
                g_MostPassedOver.load());
    EXPECT_GT(rounds, 0);
}

} // namespace
