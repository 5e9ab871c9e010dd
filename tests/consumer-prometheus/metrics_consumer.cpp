// An outside program on the installed metrics library: a pool's figures, read
// through a caller's registry and the library's collectable, no HTTP.
#include <tarndbmgr/TarnPoolMetrics.h>
#include <tarndbmgr/tarndbmgr.h>

#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    if (mgr->createDBConnPool(argv[1], "", "consumer", "", "sqlite", 3, 1, 0, "", 0) == nullptr)
        return 1;
    int status = 1;
    {
        TarnPoolMetrics metrics;
        std::string text = prometheus::TextSerializer().Serialize(metrics.collectable()->Collect());
        std::string want = std::string("tarndb_pool_max_connections{pool=\"") + argv[1] + "\",db_type=\"sqlite\"} 3";
        if (text.find(want) != std::string::npos) {
            std::printf("metrics consumer ok\n");
            status = 0;
        } else {
            std::fprintf(stderr, "no '%s' in:\n%s", want.c_str(), text.c_str());
        }
    }
    TarnDBConnPoolMgr::destroy();
    return status;
}
