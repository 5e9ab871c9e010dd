#ifndef TARNDBMGR_TARNTIMEDTRANSACTION_H
#define TARNDBMGR_TARNTIMEDTRANSACTION_H

#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnPoolError.h>

#include <ace/Time_Value.h>

#include <string>

class SAConnection;
class TarnDBConnPool;
class TarnDBConnPoolMgr;
class TarnTransaction;

// Borrows a handle for the length of a scope, waiting at most `limit`, and gives
// it back when the scope ends. It may hold nothing (test it as a bool; failure()
// says why). When the scope ends by an exception, a transaction left open on the
// handle is rolled back before the handle goes back; on a normal end the pool
// rolls back what is left open as it takes the handle back.
//
//     TarnTimedTransaction borrowed("orders", ACE_Time_Value(2));
//     if (!borrowed)
//         return fail(borrowed.failure().text);
//     SACommand cmd(borrowed.conn(), "UPDATE ...");
//     borrowed->begin("orders");
//     cmd.Execute();             // throws: rolled back, handle given back
//     borrowed->commit("orders");
class TARNDBMGR_API TarnTimedTransaction {
public:
    // From the pool registered under poolName, through the manager.
    TarnTimedTransaction(const std::string& poolName, const ACE_Time_Value& limit);
    // From a pool held directly; a null pool holds nothing.
    TarnTimedTransaction(TarnDBConnPool* pool, const ACE_Time_Value& limit);
    ~TarnTimedTransaction();

    explicit operator bool() const { return m_pTrans != nullptr; }
    // The handle, or null.
    TarnTransaction* getTrans() const { return m_pTrans; }
    TarnTransaction* operator->() const { return m_pTrans; }
    // The handle's connection; SAException (code -1) when nothing is held.
    SAConnection* conn();
    // Why nothing is held; empty when a handle is.
    const TarnPoolFailure& failure() const { return m_Failure; }
    // Gives the handle back before the scope ends; then holds nothing.
    void release();

    TarnTimedTransaction(const TarnTimedTransaction&) = delete;
    TarnTimedTransaction& operator=(const TarnTimedTransaction&) = delete;

private:
    void giveBack(bool unwinding);

    TarnTransaction* m_pTrans;
    TarnDBConnPool* m_pPool;   // set when borrowed from a pool held directly
    TarnDBConnPoolMgr* m_pMgr; // set when borrowed through the manager
    int m_Exceptions;          // exceptions in flight at construction
    TarnPoolFailure m_Failure;
};

#endif
