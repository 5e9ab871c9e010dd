/*
 * Gives a test the one shared description of the server for its transport, built at the first
 * request and returned by reference afterwards.
 */
#include "PgTransport.h"

#include <memory>
#include <stdexcept>

const PgTarget& PgTarget::of(PgTransport transport)
{
    if (transport == PgTransport::Plain) {
        static const PgTarget plain{PgTestEnv::sharedServer(), PgTestEnv::serverSpec(), PgTestEnv::database(),
                                    PgTestEnv::superuser(), ""};
        return plain;
    }
#if defined(_WIN32)
    throw std::runtime_error("PgTarget: no TLS server in the Windows build");
#else
    // Started once for the program, from the test's thread; stopped at exit.
    static std::unique_ptr<PgCluster> s_Cluster;
    static PgTarget s_Tls;
    if (!s_Cluster) {
        auto cluster = std::make_unique<PgCluster>();
        const PgCluster::Server& server = cluster->startPrimary(true);
        s_Tls = PgTarget{server.admin(), server.spec(), server.database, server.superuser, server.tlsExtra()};
        // Set last: if startPrimary throws, s_Cluster stays empty and the next call tries again
        // instead of returning a blank target.
        s_Cluster = std::move(cluster);
    }
    return s_Tls;
#endif
}
