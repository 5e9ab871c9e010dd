#ifndef TARNDBMGR_TARNTRANSGUARD_H
#define TARNDBMGR_TARNTRANSGUARD_H

#include <tarndbmgr/TarnExport.h>

class SAConnection;

// Settles a connection's transaction when the scope ends: action 1 commits,
// 2 rolls back, anything else does nothing. commit(), rollback() and release()
// disarm it. The destructor never throws; a failure there is written as a trace line.
class TARNDBMGR_API TarnTransGuard {
public:
    TarnTransGuard(SAConnection* conn, int action);
    ~TarnTransGuard();

    // An exception from the connection reaches the caller and leaves the guard armed.
    void commit();
    void rollback();
    void release() { m_Action = 0; }

    TarnTransGuard(const TarnTransGuard&) = delete;
    TarnTransGuard& operator=(const TarnTransGuard&) = delete;

private:
    SAConnection* m_pConn;
    int m_Action;
};

#endif
