/*
 * Passes the public pool calls on to one implementation object, which the constructor allocates
 * and the destructor finalizes and deletes.
 */
#include "tarndbmgr/TarnDBConnPool.h"

TarnDBConnPool::TarnDBConnPool() : m_pImpl(new TarnDBConnPoolImpl()) {}

TarnDBConnPool::~TarnDBConnPool()
{
    if (m_pImpl != nullptr) {
        // Must come before the delete, since it runs on the live object.
        m_pImpl->finalize();
        delete m_pImpl;
        m_pImpl = nullptr;
    }
}

// The last argument goes no further, so its value changes nothing; the result is the
// implementation's own.
int TarnDBConnPool::database(const std::string& dbName, const std::string& dbServer, const std::string& dbUser,
                             const std::string& dbPassword, const std::string& dbType, unsigned int dbMaxConnCount,
                             unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                             const std::string& /*dbExtra*/)
{
    return m_pImpl->database(dbName, dbServer, dbUser, dbPassword, dbType, dbMaxConnCount, dbInitConnCount,
                             dbKeepConnCount, std::string(), 0);
}
