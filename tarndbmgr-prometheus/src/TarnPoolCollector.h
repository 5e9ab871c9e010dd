#ifndef TARNDBMGR_PROMETHEUS_TARNPOOLCOLLECTOR_H
#define TARNDBMGR_PROMETHEUS_TARNPOOLCOLLECTOR_H

#include <tarndbmgr/TarnPoolStats.h>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <shared_mutex>
#include <vector>

// The metric families of the pools' snapshots, one metric per pool in each.
std::vector<prometheus::MetricFamily> tarnPoolFamilies(const std::vector<TarnPoolStats>& pools);

// Reads the manager's snapshots at each scrape until it is closed.
class TarnPoolCollector : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;
    // Waits for a scrape in progress; later ones return nothing.
    void close();

private:
    // Scrapes share it; close takes it alone, so it returns only once no
    // scrape is inside the manager any more.
    mutable std::shared_mutex m_Lock;
    bool m_Open = true;
};

#endif
