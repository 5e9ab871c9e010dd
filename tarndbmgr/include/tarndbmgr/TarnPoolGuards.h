#ifndef TARNDBMGR_TARNPOOLGUARDS_H
#define TARNDBMGR_TARNPOOLGUARDS_H

#include <tarndbmgr/TarnExport.h>

// What a pool guards against beyond what it always does: handles held too long,
// connections kept too long, connections that a network cut silently, and
// statements that do not end. Each guard is off at 0. A pool takes these from the environment when it is set up,
// unless its owner has given it settings of its own (TarnDBConnPool::setGuards).
struct TARNDBMGR_API TarnPoolGuards {
    // DBPOOL_LEAK_SECONDS: a handle lent longer gets one failure line, and its
    // return a line with the whole time it was held.
    int leakSeconds = 0;
    // DBPOOL_MAX_LIFETIME, seconds: an older connection is closed and replaced,
    // never while lent. Each connection's limit is shortened by a random share of
    // up to 2.5 %, so that connections opened together do not all go together.
    int maxLifetimeSeconds = 0;
    // DBPOOL_VALIDATE_IDLE_MS: a connection idle longer is validated by a round
    // trip before it is lent, and replaced when it does not answer.
    int validateIdleMs = 0;
    // DBPOOL_VALIDATE_TIMEOUT_MS: how long that round trip may take (2000). It
    // bounds the pool's own statements too: the rollback of a handle returned
    // inside a transaction, and "USE". At the bound the connection is closed and
    // replaced at its next lending.
    int validateTimeoutMs = 2000;
    // DBPOOL_STATEMENT_TIMEOUT_MS: each statement, commit and rollback of a
    // borrower on a lent connection ends within about this long (docs/pool.md).
    int statementTimeoutMs = 0;
    // DBPOOL_THREAD_AFFINITY=1: a borrower first takes back the handle its own
    // thread gave back last, when that one is idle; otherwise the lowest idle slot.
    bool threadAffinity = false;
    // DBPOOL_LAZY_START=1: a pool whose server cannot be reached at set-up is
    // registered anyway and connects as borrowers come; its worker makes the
    // initial connections once the server answers (docs/pool.md).
    bool lazyStart = false;

    static const int kDefaultValidateTimeoutMs = 2000;

    // The seven variables as they are set now. Each is read like DBPOOL_TIMEINTERVAL
    // (leading digits count); unset, empty, 0, negative or not a number turn the
    // guard off, or give the time-out its default.
    static TarnPoolGuards fromEnvironment();
};

#endif
