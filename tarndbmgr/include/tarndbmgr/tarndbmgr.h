#ifndef TARNDBMGR_TARNDBMGR_H
#define TARNDBMGR_TARNDBMGR_H

// Everything a caller of tarndbmgr uses: the database access layer, the
// transaction handle and its scoped helpers, the pool and the pool manager.

#include <tarndbmgr/SADatabase.h>
#include <tarndbmgr/TarnDBCommon.h>
#include <tarndbmgr/TarnTransaction.h>
#include <tarndbmgr/TarnAutoTransaction.h>
#include <tarndbmgr/TarnTransGuard.h>
#include <tarndbmgr/TarnTimedTransaction.h>
#include <tarndbmgr/TarnPoolError.h>
#include <tarndbmgr/TarnPoolStats.h>
#include <tarndbmgr/TarnPoolGuards.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#endif
