#ifndef TARN_BENCH_BENCHSTART_H
#define TARN_BENCH_BENCHSTART_H

#include <tarndbmgr/TraceClient.h>

#include <benchmark/benchmark.h>

// Google Benchmark's start for every benchmark program. Set-up writes a trace
// line per handle; only failures are written, so the runs measure no logging.
// False when the command line holds something the library does not know.
inline bool startBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
    return true;
}

#endif
