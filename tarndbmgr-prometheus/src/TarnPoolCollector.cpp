/*
 * Turns snapshots of the pools' statistics into Prometheus metric families. A scrape enters
 * through Collect(), which takes the snapshots from the manager and hands them to
 * tarnPoolFamilies(); that function creates the families, adds each pool's metrics to them and
 * returns them in a fixed order. Collect() and close() share a lock and an open flag, and once the
 * flag is cleared nothing here sets it again.
 */
#include "TarnPoolCollector.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <mutex>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;


MetricFamily family(const char* name, const char* help, MetricType type)
{
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// The pool label comes first, then at most one more. With key null, value is ignored; with a key,
// value must not be null, since it becomes a std::string.
ClientMetric labelled(const TarnPoolStats& pool, const char* key = nullptr, const char* value = nullptr)
{
    ClientMetric m;
    m.label.push_back({"pool", pool.name});
    if (key != nullptr)
        m.label.push_back({key, value});
    return m;
}

void addGauge(MetricFamily& f, ClientMetric m, double value)
{
    m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

void addCounter(MetricFamily& f, ClientMetric m, double value)
{
    m.counter.value = value;
    f.metric.push_back(std::move(m));
}

// The quantiles arrive ready-made in the snapshot, so nothing is computed here. They describe one
// pool and can't be added up across pools, unlike the count and the sum.
void addSummary(MetricFamily& f, const TarnPoolStats& pool, const TarnDurationStats& d)
{
    ClientMetric m = labelled(pool);
    m.summary.sample_count = d.count;
    m.summary.sample_sum = d.sumSeconds;
    m.summary.quantile = {{0.5, d.p50}, {0.9, d.p90}, {0.99, d.p99}};
    f.metric.push_back(std::move(m));
}

} // namespace

std::vector<MetricFamily> tarnPoolFamilies(const std::vector<TarnPoolStats>& pools)
{
    MetricFamily connections = family("tarndb_pool_connections", "Connections of the pool, lent or idle now",
                                      MetricType::Gauge);
    MetricFamily maxConnections =
        family("tarndb_pool_max_connections", "Most connections the pool may open", MetricType::Gauge);
    MetricFamily waiters = family("tarndb_pool_waiters", "Borrowers waiting for a connection now", MetricType::Gauge);

    // Each row ties a metric name to the snapshot member it reads, through a pointer to member. A
    // further plain counter needs only a new row; the loops below pick it up.
    const struct {
        const char* name;
        const char* help;
        std::uint64_t TarnPoolStats::*field;
    } kCounters[] = {
        {"tarndb_pool_borrows_total", "Handles lent", &TarnPoolStats::borrows},
        {"tarndb_pool_borrow_waits_total", "Borrows that had to wait", &TarnPoolStats::borrowWaits},
        {"tarndb_pool_borrow_timeouts_total", "Borrows whose time limit passed", &TarnPoolStats::borrowTimeouts},
        {"tarndb_pool_borrow_errors_total", "Borrows that failed for a database error", &TarnPoolStats::borrowErrors},
        {"tarndb_pool_connections_opened_total", "Connections opened", &TarnPoolStats::connectionsOpened},
    };
    const struct {
        const char* reason;
        std::uint64_t TarnClosedCounts::*field;
    } kReasons[] = {
        {"trimmed", &TarnClosedCounts::trimmed},
        {"dead", &TarnClosedCounts::dead},
        {"expired", &TarnClosedCounts::expired},
        {"failed_validation", &TarnClosedCounts::failedValidation},
        {"shutdown", &TarnClosedCounts::shutdown},
    };
    // Built in the order of kCounters, so counters[i] belongs to kCounters[i]; the loop over the
    // pools relies on that match.
    std::vector<MetricFamily> counters;
    for (const auto& c : kCounters)
        counters.push_back(family(c.name, c.help, MetricType::Counter));
    // A single family for all the reasons: a pool adds one metric per row of kReasons, told apart
    // by the reason label, and their sum is its closed connections for those reasons.
    MetricFamily closed =
        family("tarndb_pool_connections_closed_total", "Connections closed, by reason", MetricType::Counter);
    MetricFamily borrowWait = family("tarndb_pool_borrow_wait_seconds",
                                     "Time from the call to the handle, of every borrow", MetricType::Summary);
    MetricFamily lentTime =
        family("tarndb_pool_lent_seconds", "Time from lending to return", MetricType::Summary);

    // Each family gathers the metrics of all pools. Two pools, for instance, leave four metrics in
    // connections (lent and idle for each), two in waiters and ten in closed.
    for (const TarnPoolStats& pool : pools) {
        addGauge(connections, labelled(pool, "state", "lent"), pool.lent);
        addGauge(connections, labelled(pool, "state", "idle"), pool.idle);
        addGauge(maxConnections, labelled(pool), pool.maxConnections);
        addGauge(waiters, labelled(pool), pool.waiters);
        for (std::size_t i = 0; i < counters.size(); ++i)
            addCounter(counters[i], labelled(pool), static_cast<double>(pool.*(kCounters[i].field)));
        for (const auto& r : kReasons)
            addCounter(closed, labelled(pool, "reason", r.reason),
                       static_cast<double>(pool.connectionsClosed.*(r.field)));
        addSummary(borrowWait, pool, pool.borrowWait);
        addSummary(lentTime, pool, pool.lentTime);
    }

    // With no pools the same eleven families still come out, only without metrics. They are moved
    // because each may hold many labelled metrics.
    std::vector<MetricFamily> out;
    out.push_back(std::move(connections));
    out.push_back(std::move(maxConnections));
    out.push_back(std::move(waiters));
    for (MetricFamily& f : counters)
        out.push_back(std::move(f));
    out.push_back(std::move(closed));
    out.push_back(std::move(borrowWait));
    out.push_back(std::move(lentTime));
    return out;
}

std::vector<MetricFamily> TarnPoolCollector::Collect() const
{
    // Held until the returned families are built, so the flag can't change between the test and
    // the end of the manager's read. Scrapes don't block one another.
    std::shared_lock<std::shared_mutex> guard(m_Lock);
    if (!m_Open)
        return {};
    // Through instance() every time: a pointer kept from earlier could be a
    // manager that destroy() has deleted since.
    return tarnPoolFamilies(TarnDBConnPoolMgr::instance()->getAllStats());
}

void TarnPoolCollector::close()
{
    std::unique_lock<std::shared_mutex> guard(m_Lock);
    m_Open = false;
}
