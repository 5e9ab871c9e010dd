// The pools' metrics as a real Prometheus reads them: the server scrapes the
// exporter every 250 ms, and its HTTP API answers quantiles of the last seconds
// from the histograms' buckets, which follow a change of load where a summary's
// quantiles over the pool's whole life did not. And promtool finds nothing to
// say about a scrape of a pool that has waited, timed out and been resized.

#include "HttpGet.h"
#include "PgTestEnv.h"
#include "PrometheusServer.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnPoolMetrics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads that borrow from one pool, each holding its handle holdUs, until stopped.
class Load {
public:
    Load(TarnDBConnPoolMgr* mgr, const std::string& pool, int threads, int holdUs)
    {
        for (int t = 0; t < threads; ++t)
            m_Threads.emplace_back([=] {
                ACE_Time_Value limit(5);
                while (!m_Stop.load()) {
                    TarnTransaction* trans = mgr->getTransaction(pool, &limit);
                    if (trans == nullptr) {
                        m_Failed.fetch_add(1);
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
                    mgr->releaseTransaction(*trans);
                    // A borrower that lets go at once leaves the CPU to the rest.
                    if (holdUs == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
    }
    ~Load() { stop(); }
    void stop()
    {
        m_Stop.store(true);
        for (std::thread& t : m_Threads)
            if (t.joinable())
                t.join();
    }
    int failed() const { return m_Failed.load(); }

private:
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Failed{0};
    std::vector<std::thread> m_Threads;
};

class RealPrometheus : public ::testing::Test {
protected:
    void SetUp() override
    {
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
        m_Pool = m_Dir.file("orders.db");
        ASSERT_NE(m_Mgr->createDBConnPool(m_Pool, "", "tester", "", "sqlite", 1, 1, 1, "", 0), nullptr);
        std::string error;
        ASSERT_TRUE(m_Metrics.serve("127.0.0.1:0", error)) << error;
    }
    void TearDown() override
    {
        m_Metrics.stop();
        TarnDBConnPoolMgr::destroy();
    }

    // The pool's series, as PromQL selects them.
    std::string of(const std::string& metric) const { return metric + "{pool=\"" + m_Pool + "\",db_type=\"sqlite\"}"; }
    std::string quantile(double q, const std::string& histogram, const char* range) const
    {
        return "histogram_quantile(" + std::to_string(q) + ", sum by (le) (rate(" + of(histogram + "_bucket") +
               "[" + range + "])))";
    }

    // Asks query until accept takes its value, for up to 30 s, with the last
    // value or error as the failure.
    static ::testing::AssertionResult eventually(const PrometheusServer& prom, const std::string& query,
                                                 const std::function<bool(double)>& accept)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string last;
        while (std::chrono::steady_clock::now() < until) {
            double value = 0;
            std::string error;
            if (prom.query(query, value, error)) {
                last = query + " = " + std::to_string(value);
                if (accept(value))
                    return ::testing::AssertionSuccess();
            } else {
                last = error;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return ::testing::AssertionFailure() << last;
    }

    TempDir m_Dir{"tarn-prom-scrape"};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    std::string m_Pool;
    TarnPoolMetrics m_Metrics;
};

TEST_F(RealPrometheus, QuantilesOfTheLastSecondsFollowTheLoadAsItChanges)
{
    TARN_REQUIRE_NOTHING_MISSING(PrometheusServer::missing());
    PrometheusServer prom;
    std::string error;
    ASSERT_TRUE(prom.start(m_Metrics.port(), 250, error)) << error;
    ASSERT_TRUE(eventually(prom, "up{job=\"tarndb\"}", [](double v) { return v == 1; })) << prom.logTail();

    {
        // Two borrowers on one connection, each holding it 20 ms: every borrow
        // waits for the other's hold.
        Load slow(m_Mgr, m_Pool, 2, 20000);
        EXPECT_TRUE(eventually(prom, quantile(0.5, "tarndb_pool_lent_seconds", "2s"),
                               [](double v) { return v >= 0.01 && v <= 0.25; }));
        EXPECT_TRUE(eventually(prom, quantile(0.9, "tarndb_pool_borrow_wait_seconds", "2s"),
                               [](double v) { return v >= 0.005 && v <= 0.25; }));
        EXPECT_TRUE(eventually(prom, "max_over_time(" + of("tarndb_pool_oldest_waiter_seconds") + "[3s])",
                               [](double v) { return v > 0 && v < 5; }));
        EXPECT_TRUE(eventually(prom, "rate(" + of("tarndb_pool_returns_total") + "[2s])", [](double v) { return v > 10; }));
        EXPECT_TRUE(eventually(prom, of("tarndb_pool_peak_lent_connections"), [](double v) { return v == 1; }));
        slow.stop();
        EXPECT_EQ(slow.failed(), 0);
    }

    // Then one borrower that gives back at once: seconds later the quantiles of
    // the last two seconds are the quick ones', whatever came before.
    Load quick(m_Mgr, m_Pool, 1, 0);
    for (const char* histogram : {"tarndb_pool_lent_seconds", "tarndb_pool_borrow_wait_seconds"})
        EXPECT_TRUE(eventually(prom, quantile(0.99, histogram, "2s"), [](double v) { return v < 0.005; }));
    EXPECT_TRUE(eventually(prom, of("tarndb_pool_oldest_waiter_seconds"), [](double v) { return v == 0; }));
    quick.stop();
    EXPECT_EQ(quick.failed(), 0);
}

TEST_F(RealPrometheus, PromtoolFindsNothingInAScrape)
{
    TARN_REQUIRE_NOTHING_MISSING(PrometheusServer::missing());
    // Every kind of figure with something in it: waits, a time-out, two pools.
    ASSERT_NE(m_Mgr->createDBConnPool(m_Dir.file("audit.db"), "", "tester", "", "sqlite", 3, 1, 0, "", 0), nullptr);
    ACE_Time_Value limit(5), none(0, 20000);
    TarnTransaction* held = m_Mgr->getTransaction(m_Pool, &limit);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(m_Mgr->getTransaction(m_Pool, &none), nullptr);
    m_Mgr->releaseTransaction(*held);

    HttpReply reply;
    std::string error;
    ASSERT_TRUE(httpGet(m_Metrics.port(), "/metrics", reply, error)) << error;
    ASSERT_EQ(reply.status, 200);
    ASSERT_NE(reply.body.find("tarndb_pool_borrow_wait_seconds_bucket"), std::string::npos) << reply.body;
    std::string said;
    EXPECT_TRUE(promtoolCheckMetrics(reply.body, said)) << said << "\n" << reply.body;
}

} // namespace
