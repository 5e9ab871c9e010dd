/*
 * Gives a test the connection details for its transport, built at the first successful use and
 * returned by reference afterwards: the shared server's, or those of a TLS primary in a private
 * cluster.
 */
#include "PgTransport.h"

#include <memory>

const PgTarget& PgTarget::of(PgTransport transport)
{
    if (transport == PgTransport::Plain) {
        static const PgTarget plain{PgTestEnv::sharedServer(), PgTestEnv::serverSpec(), PgTestEnv::database(),
                                    PgTestEnv::superuser(), ""};
        return plain;
    }
    // Started once for the program, from the test's thread; stopped at exit.
    static std::unique_ptr<PgCluster> s_Cluster;
    static PgTarget s_Tls;
    if (!s_Cluster) {
        // Stored in s_Cluster only after the start succeeded: if startPrimary throws, the local
        // pointer destroys the cluster and the next call tries again.
        auto cluster = std::make_unique<PgCluster>();
        const PgCluster::Server& server = cluster->startPrimary(true);
        s_Tls = PgTarget{server.admin(), server.spec(), server.database, server.superuser, server.tlsExtra()};
        s_Cluster = std::move(cluster);
    }
    return s_Tls;
}
