/*
 * Joins the pool collector to an HTTP exposer. The collector exists from construction and can be
 * registered elsewhere through collectable(), while the exposer exists only between a successful
 * serve() and stop(), which the destructor also calls.
 */
#include "tarndbmgr/TarnPoolMetrics.h"

#include "TarnPoolCollector.h"

#include <prometheus/exposer.h>

#include <exception>

TarnPoolMetrics::TarnPoolMetrics() : m_Collector(std::make_shared<TarnPoolCollector>()) {}

TarnPoolMetrics::~TarnPoolMetrics() { stop(); }

std::shared_ptr<prometheus::Collectable> TarnPoolMetrics::collectable() const { return m_Collector; }

bool TarnPoolMetrics::serve(const std::string& address, std::string& error)
{
    if (m_Exposer) {
        error = "the metrics are served already";
        return false;
    }
    std::string listen;
    if (!tarnMetricsListenAddress(address, listen, error))
        return false;
    try {
        auto exposer = std::make_unique<prometheus::Exposer>(listen, 2);
        // The exposer keeps only a weak reference, so m_Collector is what keeps the collector
        // alive.
        exposer->RegisterCollectable(m_Collector);
        // Stored only after start and registration have succeeded; an exception before this leaves
        // m_Exposer null, and serve() can be called again.
        m_Exposer = std::move(exposer);
    } catch (const std::exception& e) {
        // The HTTP server says little more than that it did not start.
        error = "cannot serve the metrics on " + address + " (" + e.what() + "): is the port taken?";
        return false;
    }
    return true;
}

prometheus::Exposer* TarnPoolMetrics::exposer() const { return m_Exposer.get(); }

int TarnPoolMetrics::port() const
{
    if (!m_Exposer)
        return 0;
    // Asked of the running server, because with port 0 the address given doesn't tell which port
    // was taken.
    std::vector<int> ports = m_Exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

void TarnPoolMetrics::stop()
{
    // Closing the collector first also cuts off exposers this object doesn't own; resetting
    // m_Exposer alone would end only its own server. A repeated call changes nothing.
    m_Collector->close();
    m_Exposer.reset();
}
