#ifndef TARNDBMGR_TARNTRANSACTION_H
#define TARNDBMGR_TARNTRANSACTION_H

#include <tarndbmgr/SAPooledConnection.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnTransactionImpl.h>

#include <string>

class TarnDBConnPoolImpl;
class TarnDBConnPoolMgrImpl;
struct TarnPoolInspector;

// A transaction handle as callers hold it: borrowed from a pool, used on one
// thread at a time, given back to the pool. Callers never delete it.
//
// begin, commit and rollback report a database failure as false and write it as a
// trace line; getConn and getConnPtr throw SAException (code -1) when the handle
// holds no connection.
class TARNDBMGR_API TarnTransaction {
public:
    explicit TarnTransaction(SAPooledConnection& conn);
    virtual ~TarnTransaction();

    SAPooledConnection getConn() { return m_pImpl->getConn(); }
    SAPooledConnection* getConnPtr() { return m_pImpl->getConnPtr(); }
    bool begin(const std::string& name) { return m_pImpl->begin(name); }
    bool commit(const std::string& name) { return m_pImpl->commit(name); }
    bool rollback(const std::string& name) { return m_pImpl->rollback(name); }
    bool setSavePoint(const std::string& name) { return m_pImpl->setSavePoint(name); }

    TarnTransaction(const TarnTransaction&) = delete;
    TarnTransaction& operator=(const TarnTransaction&) = delete;

private:
    // The pool names handles, reads their names and replaces their connections
    // here; the manager reads the database name to find the pool of a handle.
    friend class TarnDBConnPoolImpl;
    friend class TarnDBConnPoolMgrImpl;
    friend struct TarnPoolInspector; // tests
    TarnTransactionImpl* m_pImpl;
};

#endif
