#ifndef TARNDBMGR_DBLOGINCB_H
#define TARNDBMGR_DBLOGINCB_H

#include <tarndbmgr/TarnExport.h>

// Size of each buffer the login callback receives: 256 characters and a terminator.
const int LOGIN_FIELD_SIZE = 257;

// The application's login callback. On entry name and server hold the pool's
// database name and server, the other buffers are zero and *timeout is 0; the
// callback fills user, type, password and timeout (and may rewrite name and
// server) and returns 0 to go on, anything else to refuse the pool. It runs on
// the thread that creates the pool, under the manager's registry lock, and must
// not call the manager. A rewritten name must be one that no other registered
// pool's handles carry, or the pool is refused.
typedef int (*DBLoginCB)(char* name, char* server, char* user, char* type, char* password, int* timeout);

// Registers the callback; the first registration that is not null wins. Always 0.
TARNDBMGR_API int registerDBLoginCB(DBLoginCB cb);

#endif
