#ifndef TARNDBMGR_PLATFORM_PGERRORS_H
#define TARNDBMGR_PLATFORM_PGERRORS_H

#include "tarndbmgr/SAException.h"

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace pgbackend {

struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq's message without the line feeds and blanks it ends with.
std::string trimmed(const char* text);

// Throws for a statement that did not succeed: the server's primary message (or
// libpq's own when the server sent none) and SQLSTATE, class SA_Err_DBMS, or
// SA_Err_Connection when the connection is gone afterwards.
[[noreturn]] void throwStatementError(PGconn* conn, const PGresult* res);

// True when res is the outcome of a command that worked.
bool succeeded(const PGresult* res);

} // namespace pgbackend

#endif
