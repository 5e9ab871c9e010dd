#ifndef TARNDBMGR_POOL_USESTATEMENT_H
#define TARNDBMGR_POOL_USESTATEMENT_H

#include <tarndbmgr/SADefs.h>
#include <tarndbmgr/SAString.h>

#include <string>

// SQL Server and Sybase connections are pointed at the pool's database each time
// they are lent.
bool usesDatabaseStatement(SAClient_t client);

// "USE name" for a plain identifier; otherwise the name as a delimited identifier,
// "USE [na]]me]", so that no database name can carry statements of its own.
SAString useStatementFor(const std::string& dbName);

#endif
