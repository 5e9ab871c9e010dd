#ifndef TARNDBMGR_TARNPOOLERROR_H
#define TARNDBMGR_TARNPOOLERROR_H

#include <tarndbmgr/TarnExport.h>

#include <stdexcept>
#include <string>

// Why the manager or a pool gave a null: what TarnDBConnPoolMgr::lastFailure()
// and the throwing calls (createDBConnPoolOrThrow, getTransactionOrThrow) report.
// The numbers are fixed; new reasons are only ever appended.
enum class TarnPoolErrorCode : int {
    None = 0,
    // The server or its client library would not connect: its own message (a
    // wrong password, a refused port, a server that is down, a bad server text).
    ServerError = 1,
    // An empty dbUser and no login callback registered.
    NoCredentials = 2,
    // The login callback returned something other than 0.
    LoginRefused = 3,
    // A database type name that no row knows, or that no backend of this build serves.
    UnknownType = 4,
    // dbInitConnCount or dbKeepConnCount above dbMaxConnCount, or a maximum too large.
    BadCounts = 5,
    // getTransaction with a name no registered pool has.
    NoSuchPool = 6,
    // Nothing was free within the borrow's time limit.
    TimedOut = 7,
    // The pool or the manager is shutting down.
    Closing = 8,
    // The pool has no slots: never set up, set up with a maximum of 0, or stopped.
    NoSlots = 9,
    // Another registered pool's handles carry the name this pool's would carry.
    NameInUse = 10,
    // Nothing names the database to connect to (an empty pool name on PostgreSQL).
    NoDatabase = 11,
    // A database error stopped a borrow from lending anything (it threw SAException).
    DatabaseError = 12,
    // Anything else: an allocation that failed, a worker thread that would not start.
    Other = 13,
};

// "ServerError", "TimedOut", ...: the enumerator's own name.
TARNDBMGR_API const char* TarnPoolErrorCodeName(TarnPoolErrorCode code);

// A reason: a code and a text that begins with the class and operation that
// failed. Empty (code None, no text) after a success. Never holds a password.
struct TarnPoolFailure {
    TarnPoolErrorCode code = TarnPoolErrorCode::None;
    std::string text;

    explicit operator bool() const { return code != TarnPoolErrorCode::None; }
};

// Thrown by the manager's throwing calls in place of their null.
class TARNDBMGR_API TarnPoolError : public std::runtime_error {
public:
    explicit TarnPoolError(const TarnPoolFailure& failure);
    ~TarnPoolError() override;

    TarnPoolErrorCode code() const { return m_Code; }

private:
    TarnPoolErrorCode m_Code;
};

#endif
