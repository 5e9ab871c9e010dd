// The manager through pgbouncer in transaction mode, whose pool of server
// connections is smaller than the library's: many threads commit, roll back and
// bind parameters, and the rows come out the same as on the server itself; a
// restart of pgbouncer, or of the server behind it, is survived as a restart of
// the server is.

#include "CommitLoad.h"
#include "PgCluster.h"
#include "QuietFreshManager.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const int kPgbouncerPool = 3;
const unsigned int kLibraryPool = 8;

class ManagerThroughPgbouncer : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(true);
        m_Server = &m_Cluster.startPrimary();
        m_Pooler = &m_Cluster.startPgbouncer(*m_Server, kPgbouncerPool);
    }

    // A fresh manager with one pool on spec, logged in as the password role, so
    // that its server connections can be told from the test's own.
    TarnDBConnPool* createPool(const std::string& spec, int connectTimeoutSeconds = 2)
    {
        TarnDBConnPoolMgr::destroy();
        return TarnDBConnPoolMgr::instance()->createDBConnPool(m_Server->database, spec, m_Server->passwordUser,
                                                               m_Server->password, "postgres", kLibraryPool, 2, 2,
                                                               "application_name=tarn_pgbouncer_test",
                                                               connectTimeoutSeconds);
    }

    int serverBackendsOfThePool() const
    {
        return std::atoi(PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                                                  m_Server->passwordUser + "'")
                             .c_str());
    }

    PgCluster m_Cluster;
    QuietFreshManager m_Manager;
    PgCluster::Server* m_Server = nullptr;
    PgCluster::Pooler* m_Pooler = nullptr;
};

struct Mixed {
    int failures = 0;
    int wrongCounts = 0;
};

// Each worker inserts rows with bound text, numbers and NULLs, rolls every third
// back, doubles an earlier row now and then in a transaction of its own, and
// reads its own row count back; the rows left are the same whatever the order.
Mixed runMixedWorkload(const std::string& pool, const std::string& table, int threads, int rowsEach)
{
    std::atomic<int> failures{0}, wrongCounts{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
            // What is compared is the rows, not how long a borrow waits: a
            // loaded machine may make the first ones wait for slow connects.
            ACE_Time_Value limit(60);
            int kept = 0;
            for (int seq = 0; seq < rowsEach; ++seq) {
                TarnTransaction* t = nullptr;
                try {
                    t = mgr->getTransaction(pool, &limit);
                } catch (SAException&) {
                }
                if (t == nullptr) {
                    failures.fetch_add(1);
                    continue;
                }
                try {
                    SAConnection* conn = t->getConnPtr()->ptr();
                    const bool keep = seq % 3 != 2;
                    if (!t->begin(""))
                        throw SAException(SA_Err_User, -1, -1, SAString("begin failed"));
                    SACommand insert(conn, SAString(("INSERT INTO " + table +
                                                     " (worker, seq, label, amount, note) VALUES (?, ?, ?, ?, ?)")
                                                        .c_str()));
                    const std::string label = "it's w" + std::to_string(w) + " #" + std::to_string(seq) + " ?";
                    insert << w << seq << SAString(label.c_str()) << (w * 1.5 + seq * 0.25);
                    if (seq % 4 == 0)
                        insert << SANull();
                    else
                        insert << SAString(("note " + std::to_string(seq * w)).c_str());
                    insert.Execute();
                    if (keep ? t->commit("") : t->rollback(""))
                        kept += keep ? 1 : 0;
                    else
                        failures.fetch_add(1);

                    if (seq % 5 == 4) {
                        if (!t->begin(""))
                            throw SAException(SA_Err_User, -1, -1, SAString("begin failed"));
                        SACommand update(conn, SAString(("UPDATE " + table +
                                                         " SET amount = amount * 2 WHERE worker = ? AND seq = ?")
                                                            .c_str()));
                        update << w << (seq - 1);
                        update.Execute();
                        if (!t->commit(""))
                            failures.fetch_add(1);
                    }
                    SACommand count(conn, SAString(("SELECT count(*) FROM " + table + " WHERE worker = ?").c_str()));
                    count << w;
                    count.Execute();
                    if (!count.FetchNext() || count.Field(1).asLong() != kept)
                        wrongCounts.fetch_add(1);
                } catch (SAException&) {
                    t->rollback("");
                    failures.fetch_add(1);
                }
                mgr->releaseTransaction(*t);
            }
        });
    for (std::thread& t : workers)
        t.join();
    return Mixed{failures.load(), wrongCounts.load()};
}

TEST_F(ManagerThroughPgbouncer, ManyThreadsGiveTheSameRowsAsOnTheServerItself)
{
    const int kThreads = 12, kRows = 40;
    const std::string direct = PgTestEnv::uniqueName("tarn_direct_rows");
    const std::string pooled = PgTestEnv::uniqueName("tarn_pooled_rows");
    for (const std::string& table : {direct, pooled}) {
        PgTestEnv::exec(m_Server->admin(), "CREATE TABLE " + table +
                                               " (worker INTEGER NOT NULL, seq INTEGER NOT NULL, label TEXT NOT NULL, "
                                               "amount DOUBLE PRECISION NOT NULL, note TEXT, PRIMARY KEY (worker, seq))");
        PgTestEnv::exec(m_Server->admin(), "GRANT ALL ON " + table + " TO " + m_Server->passwordUser);
    }

    // Connects that a loaded machine makes slow (a password exchange under a
    // sanitizer) must not fail the rows compared here.
    ASSERT_NE(createPool(m_Server->spec(), 20), nullptr);
    const Mixed onServer = runMixedWorkload(m_Server->database, direct, kThreads, kRows);
    EXPECT_EQ(onServer.failures, 0);
    EXPECT_EQ(onServer.wrongCounts, 0);

    TarnDBConnPool* pool = createPool(m_Pooler->spec(), 20);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> mostBackends{0};
    std::thread sampler([&] {
        while (!done.load()) {
            mostBackends.store(std::max(mostBackends.load(), serverBackendsOfThePool()));
            std::this_thread::sleep_for(20ms);
        }
    });
    const Mixed throughPgbouncer = runMixedWorkload(m_Server->database, pooled, kThreads, kRows);
    done.store(true);
    sampler.join();
    EXPECT_EQ(throughPgbouncer.failures, 0);
    EXPECT_EQ(throughPgbouncer.wrongCounts, 0);
    // pgbouncer shared its few server connections among more of the library's.
    EXPECT_GT(pool->getCurrentTransCount(), kPgbouncerPool);
    EXPECT_LE(mostBackends.load(), kPgbouncerPool);
    EXPECT_EQ(pool->getUsedTransCount(), 0);

    auto rows = [&](const std::string& table) {
        return PgTestEnv::scalar(m_Server->admin(),
                                 "SELECT string_agg(format('%s|%s|%s|%s|%s', worker, seq, label, amount, "
                                 "coalesce(note, '<null>')), E'\\n' ORDER BY worker, seq) FROM " +
                                     table);
    };
    const std::string want = rows(direct);
    EXPECT_EQ(PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM " + direct),
              std::to_string(kThreads * (kRows - kRows / 3)));
    EXPECT_EQ(rows(pooled), want);
}

struct Fault {
    const char* name;
    void (*breakAndRepair)(PgCluster&, PgCluster::Server&, PgCluster::Pooler&);
};

const Fault kFaults[] = {
    // pgbouncer drops every client: the pool sees what a server restart shows it.
    {"PgbouncerRestarted", [](PgCluster& c, PgCluster::Server&, PgCluster::Pooler& p) { c.restartPgbouncer(p); }},
    // The pool's connections to pgbouncer stay open; pgbouncer connects again.
    {"ServerRestartedBehindIt",
     [](PgCluster& c, PgCluster::Server& s, PgCluster::Pooler&) { c.restart(s, "fast"); }},
};

class PgbouncerFault : public ManagerThroughPgbouncer, public ::testing::WithParamInterface<Fault> {};

TEST_P(PgbouncerFault, IsSurvivedLikeAServerRestart)
{
    const Fault& fault = GetParam();
    const auto limit = 2000ms;
    const std::string table = PgTestEnv::uniqueName("tarn_pgb_outage_rows");
    PgTestEnv::exec(m_Server->admin(), CommitLoad::createTable(table));
    PgTestEnv::exec(m_Server->admin(), "GRANT ALL ON " + table + " TO " + m_Server->passwordUser);
    TarnDBConnPool* pool = createPool(m_Pooler->spec());
    ASSERT_NE(pool, nullptr);

    CommitLoad load({m_Server->database, table, 16, limit});
    const CommitLoad::Window w =
        load.runAround([&] { fault.breakAndRepair(m_Cluster, *m_Server, *m_Pooler); }, 1500ms, 3s);

    std::cout << "[  figures ] through pgbouncer, " << fault.name << ": " << load.summary() << ", away "
              << msOf(w.repaired - w.broken) << " ms, first commit " << msOf(load.firstCommitAfter(w.repaired))
              << " ms after it was back" << std::endl;
    load.expectRecovered(w.repaired, 2s, limit + 1s, m_Server->admin());
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PgbouncerFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

} // namespace
