#ifndef TARNDBMGR_TARNAUTOTRANSACTION_H
#define TARNDBMGR_TARNAUTOTRANSACTION_H

#include <tarndbmgr/SAPooledConnection.h>
#include <tarndbmgr/TarnExport.h>

class TarnDBConnPool;
class TarnTransaction;

// Borrows a handle from a pool for the length of a scope, waiting without limit
// for one, and gives it back to the same pool once when the scope ends. Holds
// nothing when the pool is null or could not lend.
class TARNDBMGR_API TarnAutoTransaction {
public:
    explicit TarnAutoTransaction(TarnDBConnPool* pool);
    virtual ~TarnAutoTransaction();

    TarnTransaction* getTrans() { return m_pTrans; }
    // Both throw SAException (code -1) when no handle is held.
    SAPooledConnection getConn();
    SAPooledConnection* getConnPtr();

    TarnAutoTransaction(const TarnAutoTransaction&) = delete;
    TarnAutoTransaction& operator=(const TarnAutoTransaction&) = delete;

private:
    TarnTransaction* m_pTrans;
    TarnDBConnPool* m_pPool;
};

#endif
