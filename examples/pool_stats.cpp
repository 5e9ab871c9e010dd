// The README's statistics and metrics use, kept compiling: a pool's snapshot,
// every pool's through the manager, and (with the metrics library) the pools
// served to Prometheus while the program runs.
//
//     tarn_example_stats SQLITE-FILE [HOST:PORT SECONDS]

#include <tarndbmgr/tarndbmgr.h>
#if defined(TARN_EXAMPLE_METRICS)
#include <tarndbmgr/TarnPoolMetrics.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarn_example_stats SQLITE-FILE [HOST:PORT SECONDS]\n");
        return 2;
    }
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    TarnDBConnPool* pool = mgr->createDBConnPool(argv[1], "", "app", "", "sqlite", 4, 1, 1, "", 5);
    if (pool == nullptr) {
        TarnDBConnPoolMgr::destroy();
        return 1;
    }
    ACE_Time_Value limit(2);
    for (int i = 0; i < 10; ++i)
        if (TarnTransaction* trans = mgr->getTransaction(argv[1], &limit))
            mgr->releaseTransaction(*trans);

    // One pool: a consistent copy of its counters, taken without blocking borrowers.
    TarnPoolStats stats = pool->getStats();
    std::printf("%s: %u lent, %u idle of %u, %llu borrows, %llu timed out, p99 wait %.3f ms\n",
                stats.name.c_str(), stats.lent, stats.idle, stats.maxConnections,
                static_cast<unsigned long long>(stats.borrows), static_cast<unsigned long long>(stats.borrowTimeouts),
                stats.borrowWait.p99 * 1000);
    // Every registered pool, in order of their names.
    for (const TarnPoolStats& s : mgr->getAllStats())
        std::printf("%s: %llu connections opened, %llu closed\n", s.name.c_str(),
                    static_cast<unsigned long long>(s.connectionsOpened),
                    static_cast<unsigned long long>(s.connectionsClosed.total()));

#if defined(TARN_EXAMPLE_METRICS)
    if (argc > 3) {
        TarnPoolMetrics metrics;
        std::string error;
        if (!metrics.serve(argv[2], error)) { // e.g. "127.0.0.1:9464"
            std::fprintf(stderr, "%s\n", error.c_str());
            TarnDBConnPoolMgr::destroy();
            return 1;
        }
        std::printf("metrics on port %d for %s s\n", metrics.port(), argv[3]);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
        metrics.stop(); // before the manager goes
    }
#endif
    TarnDBConnPoolMgr::destroy();
    return 0;
}
