#ifndef TARNDBMGR_PLATFORM_ODBCDIAGNOSTICS_H
#define TARNDBMGR_PLATFORM_ODBCDIAGNOSTICS_H

#include "tarndbmgr/SADefs.h"
#include "tarndbmgr/SAException.h"

#include "OdbcApi.h"

#include <string>
#include <vector>

// The diagnostic records that ODBC keeps for the last call on a handle, and the
// SAException they make: the first record is the exception itself, every further
// one a nested exception, so that the whole story reaches the trace line.
namespace OdbcDiagnostics {

struct Record {
    std::string sqlState; // five characters
    int nativeError = 0;
    std::string text;     // UTF-8 on the wide path, as the driver gives it otherwise
};

// Every record of the handle, in order; empty when there are none.
std::vector<Record> read(SQLSMALLINT handleType, SQLHANDLE handle, bool wide);

// SQLSTATE class 08: the connection is gone.
bool connectionLost(const std::vector<Record>& records);

// fallback is the text when the driver left no record.
SAException toException(const std::vector<Record>& records, SAErrorClass_t errClass,
                        const std::string& fallback);

} // namespace OdbcDiagnostics

#endif
