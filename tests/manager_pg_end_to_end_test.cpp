// The manager on a real PostgreSQL server: many threads borrow, commit and give
// back for a few seconds; every commit is there afterwards, nothing stays lent,
// dead connections are repaired, and the shutdown leaves no backend behind.

#include "PgTestEnv.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the manager under real load and judges it from outside, by counting rows in a table and
// backends by application name. SetUp prepares both names, the table and a fresh manager; each
// test then creates one pool and calls insertRow from several threads. The pool must exist first,
// because insertRow borrows by database name. The threads read m_Mgr without a lock, so it is set
// before they start and cleared only after they are joined.
class ManagerOnPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG();
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
        m_App = PgTestEnv::uniqueName("tarn_mgr_e2e");
        m_Table = PgTestEnv::uniqueName("tarn_mgr_rows");
        PgTestEnv::exec("CREATE TABLE " + m_Table + " (worker INTEGER NOT NULL, seq INTEGER NOT NULL, "
                        "PRIMARY KEY (worker, seq))");
        m_Created = true;
        // instance() would otherwise hand back a manager left by an earlier test, with its pools.
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
    }
    void TearDown() override
    {
        // Connections close before the table goes: DROP TABLE waits for any transaction still
        // holding a lock on it.
        TarnDBConnPoolMgr::destroy();
        if (m_Created)
            PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Table);
        Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
    }

    TarnDBConnPool* createPool(unsigned int max, unsigned int init, unsigned int keep)
    {
        return m_Mgr->createDBConnPool(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                                       "postgres", max, init, keep, "application_name=" + m_App, 5);
    }

    // Borrows through the manager, inserts one row in a transaction, gives back.
    bool insertRow(int worker, int seq)
    {
        ACE_Time_Value limit(10);
        TarnTransaction* t = nullptr;
        try {
            t = m_Mgr->getTransaction(PgTestEnv::database(), &limit);
        } catch (SAException&) {
        }
        // A thrown SAException and a null result both arrive here; nothing was borrowed, so
        // nothing is given back.
        if (t == nullptr)
            return false;
        bool committed = false;
        try {
            if (t->begin("")) {
                // The command lives only inside this block, so it is destroyed before the rollback
                // or the release touches its connection.
                SACommand insert(t->getConnPtr()->ptr(), SAString(("INSERT INTO " + m_Table +
                                                                   " (worker, seq) VALUES (?, ?)").c_str()));
                insert << worker << seq;
                insert.Execute();
                committed = t->commit("");
            }
        } catch (SAException&) {
            // Ends the failed transaction so that the handle does not go back with it still open.
            t->rollback("");
        }
        m_Mgr->releaseTransaction(*t);
        return committed;
    }

    TarnDBConnPoolMgr* m_Mgr = nullptr;
    std::string m_App;
    std::string m_Table;
    // Set only once CREATE TABLE has returned; GoogleTest runs TearDown even when SetUp ends
    // early.
    bool m_Created = false;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
};

TEST_F(ManagerOnPostgres, ManyThreadsBorrowCommitAndGiveBackAndShutdownLeavesNoBackend)
{
    TarnDBConnPool* pool = createPool(4, 2, 1);
    ASSERT_NE(pool, nullptr);
    // The first tick, due at once, may already have trimmed the unused one of the two.
    EXPECT_GE(PgTestEnv::countBackends(m_App), 1);

    const int kThreads = 8;
    std::atomic<bool> stop{false};
    // Sized before the threads start, and each worker appends only to its own inner vector, so no
    // lock is needed; the totals are read after the joins.
    std::vector<std::vector<int>> committed(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            // The flag is checked between rows, so an attempt under way is finished and counted.
            // seq advances after a failure too, so no key is tried twice.
            for (int seq = 0; !stop.load(); ++seq) {
                if (insertRow(w, seq))
                    committed[static_cast<std::size_t>(w)].push_back(seq);
                else
                    failures.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(3s);
    stop.store(true);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    long total = 0;
    for (int w = 0; w < kThreads; ++w) {
        const std::vector<int>& seqs = committed[static_cast<std::size_t>(w)];
        total += static_cast<long>(seqs.size());
        EXPECT_FALSE(seqs.empty()) << "worker " << w << " never got a connection";
        // Each worker's rows, and only those, are there.
        EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + m_Table + " WHERE worker = " + std::to_string(w)),
                  std::to_string(seqs.size()));
    }
    EXPECT_GT(total, 50);
    EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + m_Table), std::to_string(total));
    // Read before destroy(), which takes the pool with it.
    EXPECT_EQ(pool->getUsedTransCount(), 0);
    EXPECT_LE(PgTestEnv::countBackends(m_App), 4);

    TarnDBConnPoolMgr::destroy();
    m_Mgr = nullptr;
    // A backend exits some time after its client disconnects, hence the polling.
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_App) == 0; }, 5000ms))
        << PgTestEnv::countBackends(m_App) << " backends of the pool are still there";
}

TEST_F(ManagerOnPostgres, ConnectionsKilledOnTheServerAreRepairedAtTheNextBorrow)
{
    // Keeping all three stops a tick from trimming one, so exactly three backends are there to
    // terminate.
    TarnDBConnPool* pool = createPool(3, 3, 3);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(insertRow(0, 0));
    ASSERT_EQ(PgTestEnv::terminateBackends(m_App), 3);
    // Termination is only signalled, so this waits until the pool's connections are really dead
    // before borrowing.
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_App) == 0; }, 5000ms));

    // Three borrowers at once each get a working connection again.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int w = 1; w <= 3; ++w)
        threads.emplace_back([&, w] { ok.fetch_add(insertRow(w, 0) ? 1 : 0); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 3);
    // Row (0, 0) from before the kill plus (1, 0), (2, 0) and (3, 0) make four.
    EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + m_Table), "4");
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

} // namespace
