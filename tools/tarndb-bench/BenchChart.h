#ifndef TARNDB_BENCH_BENCHCHART_H
#define TARNDB_BENCH_BENCHCHART_H

#include "BenchReport.h"

#include <string>

// The samples of a run as a standalone SVG document: throughput over time above,
// the pool's lent connections and waiting borrowers in the middle, p50 and p99
// latency below, on a shared time axis; the seconds with errors or time-outs
// shaded red across the panels, and the longest outage marked.
std::string renderChart(const BenchSummary& summary);

#endif
