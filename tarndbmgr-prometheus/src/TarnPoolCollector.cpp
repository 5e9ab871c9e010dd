/*
 * Turns the connection pools' statistics into Prometheus metric families each time they are
 * scraped. Collect() takes fresh snapshots from the manager and hands them to tarnPoolFamilies,
 * which works from tables pairing a metric name and help text with the field to read, and uses the
 * small helpers to append one labelled sample at a time. Scrapes and close() meet at one shared
 * mutex and a flag: once close() has cleared it, Collect() returns an empty list without reaching
 * the manager.
 */
#include "TarnPoolCollector.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <limits>
#include <mutex>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;


// Starts a family with no samples. The type decides which part of each sample is written out, so
// samples must be added with the helper that matches it.
MetricFamily family(const char* name, const char* help, MetricType type)
{
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// Within a family the label set is what tells samples apart, so a pool that adds several to one
// family needs the extra key. When key is given, value must not be null, as it becomes a string.
ClientMetric labelled(const TarnPoolStats& pool, const char* key = nullptr, const char* value = nullptr)
{
    ClientMetric m;
    m.label.push_back({"pool", pool.name});
    m.label.push_back({"db_type", pool.type});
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

// The bucket counts are copied as they stand, and Prometheus expects cumulative ones: with 3
// samples up to the first bound and 2 more up to the second, the entries must read 3 and 5, not 3
// and 2.
void addHistogram(MetricFamily& f, const TarnPoolStats& pool, const TarnDurationStats& d)
{
    ClientMetric m = labelled(pool);
    m.histogram.sample_count = d.count;
    m.histogram.sample_sum = d.sumSeconds;
    for (int i = 0; i < kTarnDurationBuckets; ++i)
        m.histogram.bucket.push_back({d.buckets[i], kTarnDurationBucketSeconds[i]});
    // The serializer writes the +Inf bucket only when it is given.
    m.histogram.bucket.push_back({d.count, std::numeric_limits<double>::infinity()});
    f.metric.push_back(std::move(m));
}

} // namespace

// Families are built even when pools is empty; they then carry no samples. One pool adds 25: 2
// states, 6 gauges, 9 counters, 5 close reasons and 3 histograms.
std::vector<MetricFamily> tarnPoolFamilies(const std::vector<TarnPoolStats>& pools)
{
    MetricFamily connections = family("tarndb_pool_connections", "Connections of the pool, lent or idle now",
                                      MetricType::Gauge);
    // Functions rather than member pointers, because the fields are converted to double from
    // whatever type they have.
    const struct {
        const char* name;
        const char* help;
        double (*value)(const TarnPoolStats&);
    } kGauges[] = {
        {"tarndb_pool_max_connections", "Most connections the pool may open",
         [](const TarnPoolStats& s) { return double(s.maxConnections); }},
        {"tarndb_pool_initial_connections", "Connections the pool opens at set-up (its initial count)",
         [](const TarnPoolStats& s) { return double(s.initConnections); }},
        {"tarndb_pool_kept_connections", "Connections maintenance spares from trimming (the kept count)",
         [](const TarnPoolStats& s) { return double(s.keepConnections); }},
        {"tarndb_pool_waiters", "Borrowers waiting for a connection now",
         [](const TarnPoolStats& s) { return double(s.waiters); }},
        {"tarndb_pool_peak_lent_connections", "Most connections lent at once over at least the last 30 s",
         [](const TarnPoolStats& s) { return double(s.recentPeakLent); }},
        {"tarndb_pool_oldest_waiter_seconds", "How long the longest waiting borrower has waited so far, 0 with none",
         [](const TarnPoolStats& s) { return s.oldestWaiterSeconds; }},
    };
    // A new row is enough to export another counter, provided its field is a 64-bit unsigned
    // integer of the snapshot itself.
    const struct {
        const char* name;
        const char* help;
        std::uint64_t TarnPoolStats::*field;
    } kCounters[] = {
        {"tarndb_pool_borrows_total", "Handles lent", &TarnPoolStats::borrows},
        {"tarndb_pool_borrow_waits_total", "Borrows that had to wait", &TarnPoolStats::borrowWaits},
        {"tarndb_pool_borrow_timeouts_total", "Borrows whose time limit passed", &TarnPoolStats::borrowTimeouts},
        {"tarndb_pool_borrow_errors_total", "Borrows that failed for a database error", &TarnPoolStats::borrowErrors},
        {"tarndb_pool_returns_total", "Handles given back", &TarnPoolStats::returns},
        {"tarndb_pool_returns_in_transaction_total", "Handles given back inside a transaction, which the pool rolled back",
         &TarnPoolStats::returnsInTransaction},
        {"tarndb_pool_connections_opened_total", "Connections opened", &TarnPoolStats::connectionsOpened},
        {"tarndb_pool_leaks_reported_total", "Lendings held past the leak limit, each reported once",
         &TarnPoolStats::leaksReported},
        {"tarndb_pool_statement_timeouts_total", "Statements, commits and rollbacks that ended at a time-out",
         &TarnPoolStats::statementTimeouts},
    };
    // These fields sit one level deeper, in connectionsClosed, and share one family; summing over
    // the reason label gives all the closes counted here.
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
    const struct {
        const char* name;
        const char* help;
        TarnDurationStats TarnPoolStats::*field;
    } kHistograms[] = {
        {"tarndb_pool_borrow_wait_seconds", "Time from the call to the handle, of every borrow",
         &TarnPoolStats::borrowWait},
        {"tarndb_pool_lent_seconds", "Time from lending to return, of a sample of the lendings",
         &TarnPoolStats::lentTime},
        {"tarndb_pool_connect_seconds", "Time to open a connection, of every connection opened",
         &TarnPoolStats::connectTime},
    };
    // Each vector is filled in the order of its table, so index i means the same metric in both;
    // the loops below depend on that.
    std::vector<MetricFamily> gauges, counters, histograms;
    for (const auto& g : kGauges)
        gauges.push_back(family(g.name, g.help, MetricType::Gauge));
    for (const auto& c : kCounters)
        counters.push_back(family(c.name, c.help, MetricType::Counter));
    for (const auto& h : kHistograms)
        histograms.push_back(family(h.name, h.help, MetricType::Histogram));
    MetricFamily closed =
        family("tarndb_pool_connections_closed_total", "Connections closed, by reason", MetricType::Counter);

    // The pools are the outer loop but the families outlive it, so all samples of a metric end up
    // in one family, as the exposition format requires.
    for (const TarnPoolStats& pool : pools) {
        addGauge(connections, labelled(pool, "state", "lent"), pool.lent);
        addGauge(connections, labelled(pool, "state", "idle"), pool.idle);
        for (std::size_t i = 0; i < gauges.size(); ++i)
            addGauge(gauges[i], labelled(pool), kGauges[i].value(pool));
        // A double holds whole numbers exactly up to 2^53, so larger counts would be rounded.
        for (std::size_t i = 0; i < counters.size(); ++i)
            addCounter(counters[i], labelled(pool), static_cast<double>(pool.*(kCounters[i].field)));
        for (const auto& r : kReasons)
            addCounter(closed, labelled(pool, "reason", r.reason),
                       static_cast<double>(pool.connectionsClosed.*(r.field)));
        for (std::size_t i = 0; i < histograms.size(); ++i)
            addHistogram(histograms[i], pool, pool.*(kHistograms[i].field));
    }

    std::vector<MetricFamily> out;
    out.push_back(std::move(connections));
    // Pointers in the list let the families be moved out instead of copied; both vectors hold only
    // moved-from families afterwards.
    for (std::vector<MetricFamily>* group : {&gauges, &counters})
        for (MetricFamily& f : *group)
            out.push_back(std::move(f));
    out.push_back(std::move(closed));
    for (MetricFamily& f : histograms)
        out.push_back(std::move(f));
    return out;
}

std::vector<MetricFamily> TarnPoolCollector::Collect() const
{
    // Held until the result is built, so close() cannot return between the check of m_Open and the
    // reading of the manager.
    std::shared_lock<std::shared_mutex> guard(m_Lock);
    if (!m_Open)
        return {};
    // Through instance() every time: a pointer kept from earlier could be a
    // manager that destroy() has deleted since.
    return tarnPoolFamilies(TarnDBConnPoolMgr::instance()->getAllStats());
}

// Nothing sets the flag again, so closing is final and a second call changes nothing. Must not be
// called from within a scrape on the same thread, which would wait for itself.
void TarnPoolCollector::close()
{
    std::unique_lock<std::shared_mutex> guard(m_Lock);
    m_Open = false;
}
