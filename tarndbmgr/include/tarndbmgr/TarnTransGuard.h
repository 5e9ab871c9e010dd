#ifndef TARNDBMGR_TARNTRANSGUARD_H
#define TARNDBMGR_TARNTRANSGUARD_H

#include <tarndbmgr/TarnExport.h>

class SAConnection;

// Settles a connection's transaction when the scope ends: action 1
// (ACTION_COMMIT) commits, 2 (ACTION_ROLLBACK) rolls back, anything else does
// nothing. commit(), rollback() and release() disarm it. The destructor never throws; a failure there is written as a trace line.
class TARNDBMGR_API TarnTransGuard {
public:
    // The actions by name; the constructor takes them or the numbers alike.
    enum Action { ACTION_NONE = 0, ACTION_COMMIT = 1, ACTION_ROLLBACK = 2 };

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
