#ifndef TARNDBMGR_TARNPOOLMETRICS_H
#define TARNDBMGR_TARNPOOLMETRICS_H

#include <tarndbmgr/TarnExport.h>

#include <memory>
#include <string>

namespace prometheus {
class Collectable;
class Exposer;
} // namespace prometheus

class TarnPoolCollector;

#if defined(TARNDBMGR_PROMETHEUS_BUILD)
#  define TARNDBMGR_PROMETHEUS_API TARN_DECL_EXPORT
#else
#  define TARNDBMGR_PROMETHEUS_API TARN_DECL_IMPORT
#endif

// The manager's pools as Prometheus metrics, labelled pool="<name>" and
// db_type="<type>"; borrow waits, times lent and connect times as histograms
// (README.md lists every metric). Every scrape reads
// TarnDBConnPoolMgr::instance()->getAllStats() afresh: nothing is copied in
// between and no thread of its own runs.
//
// Either add collectable() to an exposer or gateway of your own, beside your
// registry:
//     exposer.RegisterCollectable(registry);
//     exposer.RegisterCollectable(metrics.collectable());
// or let serve() run an exposer on an address of your choice.
//
// A scrape during TarnDBConnPoolMgr::destroy() is safe: it reads the closing
// manager that instance() returns meanwhile. Call stop() (or delete this
// object) before destroy() all the same, since a scrape that comes after
// destroy() builds a fresh manager through instance(). After stop() no scrape
// reaches the manager.
class TARNDBMGR_PROMETHEUS_API TarnPoolMetrics {
public:
    TarnPoolMetrics();
    ~TarnPoolMetrics();

    // What a prometheus::Exposer or Gateway registers; they keep a weak reference.
    std::shared_ptr<prometheus::Collectable> collectable() const;

    // Serves the metrics at /metrics on "HOST:PORT", HOST a numeric IPv4
    // address, a bracketed IPv6 address or localhost (no other name is looked
    // up); port 0 takes a free one. False with the reason in error.
    bool serve(const std::string& address, std::string& error);
    // The exposer serve() started, to register further collectables with (your
    // own registry); null when not serving.
    prometheus::Exposer* exposer() const;
    // The port being served, 0 when not serving.
    int port() const;

    // Stops serving; waits for a scrape in progress, and from then on scrapes,
    // through any exposer, see no pools.
    void stop();

    TarnPoolMetrics(const TarnPoolMetrics&) = delete;
    TarnPoolMetrics& operator=(const TarnPoolMetrics&) = delete;

private:
    std::shared_ptr<TarnPoolCollector> m_Collector;
    std::unique_ptr<prometheus::Exposer> m_Exposer;
};

// "HOST:PORT" as the HTTP server's listening option ("127.0.0.1:9464",
// "[::1]:9464"), localhost made 127.0.0.1; false with the reason in error.
TARNDBMGR_PROMETHEUS_API bool tarnMetricsListenAddress(const std::string& address, std::string& listen,
                                                       std::string& error);

#endif
