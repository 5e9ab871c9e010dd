#ifndef TARNDBMGR_COMMON_DBTYPENAMES_H
#define TARNDBMGR_COMMON_DBTYPENAMES_H

#include <string>

// Every type name GetDBType knows, in its order, separated by ", ": for the text
// that tells a caller what it could have written.
std::string knownDBTypeNames();

#endif
