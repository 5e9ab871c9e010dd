#ifndef TARN_TESTS_PROMETHEUSSERVER_H
#define TARN_TESTS_PROMETHEUSSERVER_H

#include "TempDir.h"

#include <sys/types.h>

#include <string>

// A Prometheus server (Debian's prometheus package) of the test's own: on a free
// loopback port, with its configuration and its data in a temporary folder,
// scraping one loopback target at a short interval. Stopped by the destructor,
// or, should the test program die, by a watcher that outlives it.
class PrometheusServer {
public:
    // What is missing to run one here; empty when nothing is.
    static std::string missing();
    // promtool's path.
    static std::string promtool();

    // Starts it scraping 127.0.0.1:targetPort/metrics every intervalMs; waits
    // until it is ready. False with the reason (its log's end) in error.
    bool start(int targetPort, int intervalMs, std::string& error);
    ~PrometheusServer();

    // An instant query through the HTTP API: the value of its first sample, or
    // false with the reason (the reply, no sample, NaN) in error.
    bool query(const std::string& promql, double& value, std::string& error) const;
    int port() const { return m_Port; }
    std::string logTail() const;

    PrometheusServer() = default;
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

private:
    void stop();

    TempDir m_Dir{"tarn-prometheus"};
    pid_t m_Pid = -1;
    pid_t m_Guard = -1;
    int m_Port = 0;
};

// Runs promtool check metrics on text; true when it finds nothing, else false with
// what it said.
bool promtoolCheckMetrics(const std::string& text, std::string& said);

#endif
