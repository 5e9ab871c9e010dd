// The pools as Prometheus metrics: served over HTTP on a loopback port and read
// back with a plain socket, every value against the manager's own snapshot;
// beside a caller's registry on a caller's exposer; the addresses it refuses;
// scrapes while the manager shuts down.

#include "HttpGet.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnPoolMetrics.h>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// name{labels} -> value, from the text format; label order as served.
using Samples = std::map<std::string, double>;

// Turns a scrape's body into a lookup by the series' exact text. The line app_requests_total 7
// becomes the key app_requests_total with the value 7; a series served twice would keep only its
// last value. Values must end their line, since a timestamp after them would be read in their
// place.
Samples parseSamples(const std::string& body)
{
    Samples out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        // The # HELP and # TYPE lines go here, so a check of a metric's type has to search the raw
        // body instead.
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the last space, not the first: a pool's name is a file path and may hold spaces
        // inside its quotes, while the value holds none.
        std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// Builds the text that parseSamples has as its key, so quotes, commas and label order must match
// what is served. The pool a.db with the extra state="idle" gives
// {pool="a.db",db_type="sqlite",state="idle"} after the name.
std::string key(const std::string& name, const std::string& pool, const std::string& extra = "")
{
    return name + "{pool=\"" + pool + "\",db_type=\"sqlite\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// A bound as the text format writes it ("1e-05", "0.25", "30").
std::string le(double bound)
{
    // The stream's default format keeps six significant digits and drops trailing zeros;
    // std::to_string would write 0.25 as 0.250000 and the key would not be found.
    std::ostringstream out;
    out << bound;
    return "le=\"" + out.str() + "\"";
}

// EXPECT rather than ASSERT, because ASSERT cannot leave a function that returns a value. After a
// failed request the caller still gets a reply and has to judge it by its status or body.
HttpReply scrape(int port)
{
    HttpReply reply;
    std::string error;
    EXPECT_TRUE(httpGet(port, "/metrics", reply, error)) << error;
    return reply;
}

// Gives each test a fresh manager, reached through static calls and so shared by the whole
// process, and a metrics object that serves nothing until a test calls serve() or hands out its
// collectable.
class PoolMetrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
    }
    void TearDown() override
    {
        // Serving ends before the manager goes, so an ordinary test has no scrape running into
        // destroy(); the shutdown test below brings that overlap about on purpose.
        m_Metrics.stop();
        TarnDBConnPoolMgr::destroy();
    }

    // The file's path is also the pool's name, so the returned string serves both to borrow from
    // the pool and as its label in key().
    std::string sqlitePool(const std::string& file, unsigned int max, unsigned int init)
    {
        std::string name = m_Dir.file(file);
        EXPECT_NE(m_Mgr->createDBConnPool(name, "", "tester", "", "sqlite", max, init, 0, "", 0), nullptr);
        return name;
    }
    // Port 0 lets the system pick a free port, which m_Metrics.port() then reports. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    void serve()
    {
        std::string error;
        ASSERT_TRUE(m_Metrics.serve("127.0.0.1:0", error)) << error;
        ASSERT_GT(m_Metrics.port(), 0);
    }

    TempDir m_Dir{"tarn-metrics"};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    TarnPoolMetrics m_Metrics;
};

TEST_F(PoolMetrics, EveryFigureOfEveryPoolIsServedAsTheSnapshotHasIt)
{
    std::string orders = sqlitePool("orders.db", 4, 2);
    std::string audit = sqlitePool("audit.db", 2, 1);
    ACE_Time_Value limit(5);
    // Five borrows, each returned before the next, account for the 5 returns expected below.
    for (int i = 0; i < 5; ++i) {
        TarnTransaction* t = m_Mgr->getTransaction(orders, &limit);
        ASSERT_NE(t, nullptr);
        m_Mgr->releaseTransaction(*t);
    }
    // Two handles stay out across the snapshot and the scrape, so the lent gauge has something to
    // show: 2 lent, and 5 + 2 = 7 borrows in all.
    TarnTransaction* held1 = m_Mgr->getTransaction(orders, &limit);
    TarnTransaction* held2 = m_Mgr->getTransaction(orders, &limit);
    ASSERT_NE(held1, nullptr);
    ASSERT_NE(held2, nullptr);
    serve();

    // Nothing moves between the snapshot and the scrape: both see the same pools.
    std::vector<TarnPoolStats> all = m_Mgr->getAllStats();
    HttpReply reply = scrape(m_Metrics.port());
    // Both handles go back before any check that could end the test early, and only after the
    // scrape, which must still see them lent.
    m_Mgr->releaseTransaction(*held1);
    m_Mgr->releaseTransaction(*held2);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(all.size(), 2u);
    Samples got = parseSamples(reply.body);

    Samples want;
    for (const TarnPoolStats& s : all) {
        // Samples are doubles while the counters are 64-bit integers; the conversion is exact up
        // to 2^53.
        auto d = [](std::uint64_t v) { return static_cast<double>(v); };
        want[key("tarndb_pool_connections", s.name, "state=\"lent\"")] = s.lent;
        want[key("tarndb_pool_connections", s.name, "state=\"idle\"")] = s.idle;
        want[key("tarndb_pool_max_connections", s.name)] = s.maxConnections;
        want[key("tarndb_pool_initial_connections", s.name)] = s.initConnections;
        want[key("tarndb_pool_kept_connections", s.name)] = s.keepConnections;
        want[key("tarndb_pool_waiters", s.name)] = s.waiters;
        want[key("tarndb_pool_peak_lent_connections", s.name)] = s.recentPeakLent;
        want[key("tarndb_pool_oldest_waiter_seconds", s.name)] = s.oldestWaiterSeconds;
        want[key("tarndb_pool_returns_total", s.name)] = d(s.returns);
        want[key("tarndb_pool_returns_in_transaction_total", s.name)] = d(s.returnsInTransaction);
        want[key("tarndb_pool_leaks_reported_total", s.name)] = d(s.leaksReported);
        want[key("tarndb_pool_statement_timeouts_total", s.name)] = d(s.statementTimeouts);
        want[key("tarndb_pool_borrows_total", s.name)] = d(s.borrows);
        want[key("tarndb_pool_borrow_waits_total", s.name)] = d(s.borrowWaits);
        want[key("tarndb_pool_borrow_timeouts_total", s.name)] = d(s.borrowTimeouts);
        want[key("tarndb_pool_borrow_errors_total", s.name)] = d(s.borrowErrors);
        want[key("tarndb_pool_connections_opened_total", s.name)] = d(s.connectionsOpened);
        const TarnClosedCounts& c = s.connectionsClosed;
        // Each reason is expected as a series of its own even at zero, because a key missing from
        // the scrape fails below.
        const std::pair<const char*, std::uint64_t> reasons[] = {{"trimmed", c.trimmed},
                                                                 {"dead", c.dead},
                                                                 {"expired", c.expired},
                                                                 {"failed_validation", c.failedValidation},
                                                                 {"shutdown", c.shutdown}};
        for (const auto& r : reasons)
            want[key("tarndb_pool_connections_closed_total", s.name, std::string("reason=\"") + r.first + "\"")] =
                d(r.second);
        const std::pair<const char*, const TarnDurationStats*> histograms[] = {
            {"tarndb_pool_borrow_wait_seconds", &s.borrowWait},
            {"tarndb_pool_lent_seconds", &s.lentTime},
            {"tarndb_pool_connect_seconds", &s.connectTime}};
        for (const auto& m : histograms) {
            const std::string bucket = std::string(m.first) + "_bucket";
            // In the text format a bucket counts everything up to its bound, so the snapshot's
            // buckets are compared as running totals, without adding them up here. The +Inf bucket
            // therefore equals the count.
            for (int b = 0; b < kTarnDurationBuckets; ++b)
                want[key(bucket, s.name, le(kTarnDurationBucketSeconds[b]))] = d(m.second->buckets[b]);
            want[key(bucket, s.name, "le=\"+Inf\"")] = d(m.second->count);
            want[key(std::string(m.first) + "_count", s.name)] = d(m.second->count);
            want[key(std::string(m.first) + "_sum", s.name)] = m.second->sumSeconds;
        }
    }
    // What the pools did shows through whatever else the snapshot counts.
    EXPECT_EQ(want[key("tarndb_pool_connections", orders, "state=\"lent\"")], 2);
    EXPECT_EQ(want[key("tarndb_pool_max_connections", audit)], 2);
    EXPECT_EQ(want[key("tarndb_pool_initial_connections", orders)], 2);
    EXPECT_EQ(want[key("tarndb_pool_returns_total", orders)], 5);
    EXPECT_EQ(want[key("tarndb_pool_peak_lent_connections", orders)], 2);
    // Two connections were opened at the start and no more than two handles were ever out, so a
    // third was not needed.
    EXPECT_EQ(want[key("tarndb_pool_connect_seconds_count", orders)], 2);
    // Borrows that found an idle connection at once count as well: 5 returned plus 2 held make 7.
    EXPECT_EQ(want[key("tarndb_pool_borrow_wait_seconds_bucket", orders, "le=\"+Inf\"")], 7);

    for (const auto& w : want) {
        auto it = got.find(w.first);
        // A missing series is recorded and the loop goes on, so one run names all that are absent.
        if (it == got.end()) {
            ADD_FAILURE() << "not served: " << w.first << "\n" << reply.body;
            continue;
        }
        // The tolerance is relative above 1 and absolute below it: 2e-9 for a value of 2, 1e-9 for
        // a value of 0. It allows for the sum's trip through text.
        EXPECT_NEAR(it->second, w.second, 1e-9 * std::max(1.0, std::fabs(w.second))) << w.first;
    }
    // The other direction: with each wanted key found above, equal numbers mean no extra pool
    // series. The prefix tarndb_pool is 11 characters long, and series under other names are not
    // counted.
    std::size_t served = 0;
    for (const auto& g : got)
        served += g.first.compare(0, 11, "tarndb_pool") == 0 ? 1 : 0;
    EXPECT_EQ(served, want.size()) << "served more than the snapshot holds:\n" << reply.body;

    // The space before the type and the newline after it make the match exact, so
    // tarndb_pool_connections cannot be satisfied by the line for
    // tarndb_pool_connections_closed_total.
    const char* types[][2] = {{"tarndb_pool_connections", "gauge"},
                              {"tarndb_pool_waiters", "gauge"},
                              {"tarndb_pool_borrows_total", "counter"},
                              {"tarndb_pool_connections_closed_total", "counter"},
                              {"tarndb_pool_oldest_waiter_seconds", "gauge"},
                              {"tarndb_pool_returns_total", "counter"},
                              {"tarndb_pool_borrow_wait_seconds", "histogram"},
                              {"tarndb_pool_lent_seconds", "histogram"},
                              {"tarndb_pool_connect_seconds", "histogram"}};
    for (const auto& t : types)
        EXPECT_NE(reply.body.find(std::string("# TYPE ") + t[0] + " " + t[1] + "\n"), std::string::npos) << t[0];
}

TEST_F(PoolMetrics, BesideTheCallersRegistryOnTheCallersExposerUntilStopped)
{
    std::string pool = sqlitePool("app.db", 3, 1);
    auto registry = std::make_shared<prometheus::Registry>();
    prometheus::BuildCounter().Name("app_requests_total").Help("requests").Register(*registry).Add({}).Increment(7);
    prometheus::Exposer exposer("127.0.0.1:0", 1);
    // The exposer holds its collectables by weak pointer, so the test's own registry pointer has
    // to live until the last scrape.
    exposer.RegisterCollectable(registry);
    exposer.RegisterCollectable(m_Metrics.collectable());
    ASSERT_FALSE(exposer.GetListeningPorts().empty());
    int port = exposer.GetListeningPorts().front();

    Samples before = parseSamples(scrape(port).body);
    // Indexing a missing key yields 0, so these non-zero expectations also prove that the series
    // were served.
    EXPECT_EQ(before["app_requests_total"], 7);
    EXPECT_EQ(before[key("tarndb_pool_max_connections", pool)], 3);
    EXPECT_EQ(before[key("tarndb_pool_connections", pool, "state=\"idle\"")], 1);

    // After stop() a scrape no longer reaches the manager, whoever serves it.
    m_Metrics.stop();
    // This object never called serve() here; the port belongs to the caller's exposer, which keeps
    // answering after stop().
    EXPECT_EQ(m_Metrics.port(), 0);
    HttpReply after = scrape(port);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(parseSamples(after.body)["app_requests_total"], 7);
    EXPECT_EQ(after.body.find("tarndb_pool"), std::string::npos) << after.body;
}

TEST(MetricsAddress, OnlyNumericHostsAndLocalhostAreServed)
{
    // A name is refused even with a valid port, except localhost, which becomes 127.0.0.1. Port 0
    // is accepted, while 65536 is one past the highest port.
    const struct {
        const char* address;
        const char* listen; // null: refused
    } kCases[] = {
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"localhost:9464", "127.0.0.1:9464"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:9464", "[::1]:9464"},
        {"example.com:9464", nullptr},
        {"metrics.internal:80", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:http", nullptr},
        {"[::1]9464", nullptr},
        {"[nonsense]:9464", nullptr},
        {":9464", nullptr},
    };
    for (const auto& c : kCases) {
        std::string listen, error;
        bool ok = tarnMetricsListenAddress(c.address, listen, error);
        if (c.listen == nullptr) {
            EXPECT_FALSE(ok) << c.address << " became " << listen;
            // A refusal has to come with a reason, not just false.
            EXPECT_FALSE(error.empty()) << c.address;
        } else {
            EXPECT_TRUE(ok) << c.address << ": " << error;
            EXPECT_EQ(listen, c.listen);
        }
    }
    // serve() must apply the same refusal, name the host in its error and leave no port behind.
    TarnPoolMetrics metrics;
    std::string error;
    EXPECT_FALSE(metrics.serve("example.com:0", error));
    EXPECT_NE(error.find("example.com"), std::string::npos) << error;
    EXPECT_EQ(metrics.port(), 0);
}

TEST_F(PoolMetrics, APortThatIsTakenIsAClearFailure)
{
    serve();
    TarnPoolMetrics second;
    std::string error;
    // The first object still listens on this port, so the second asks for an address that is valid
    // but occupied.
    EXPECT_FALSE(second.serve("127.0.0.1:" + std::to_string(m_Metrics.port()), error));
    EXPECT_NE(error.find("cannot serve"), std::string::npos) << error;
}

TEST_F(PoolMetrics, ScrapesWhileTheManagerShutsDownAndComesBack)
{
    serve();
    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0}, bad{0};
    // The thread uses the test's locals by reference, so it has to be joined before they go. It
    // counts failures instead of asserting, and a scrape that finds no manager must still answer
    // 200.
    std::thread scraper([&] {
        while (!done.load()) {
            HttpReply reply;
            std::string error;
            if (!httpGet(m_Metrics.port(), "/metrics", reply, error) || reply.status != 200)
                bad.fetch_add(1);
            scrapes.fetch_add(1);
        }
    });
    ACE_Time_Value limit(5);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The pointer from the round before died with destroy(), so each round fetches the new
        // manager, and sqlitePool() uses it through m_Mgr.
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
        // A new file name each round keeps one round's database apart from the next.
        std::string name = sqlitePool("round" + std::to_string(rounds) + ".db", 2, 1);
        TarnTransaction* t = m_Mgr->getTransaction(name, &limit);
        ASSERT_NE(t, nullptr);
        m_Mgr->releaseTransaction(*t);
        TarnDBConnPoolMgr::destroy();
        ++rounds;
    }
    done.store(true);
    scraper.join();
    // At least two rounds are needed to show the manager coming back after a shutdown under
    // scraping.
    EXPECT_GT(rounds, 1);
    EXPECT_GT(scrapes.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
