#ifndef TARN_TESTS_ODBCTESTENV_H
#define TARN_TESTS_ODBCTESTENV_H

// An ODBC configuration of the test process's own, in a temporary folder that goes
// at exit. The system's odbcinst.ini is copied with the drivers' logging switched
// off (Debian turns on psqlODBC's CommLog, which writes /tmp/psqlodbc_*.log), and
// the user data sources live there too instead of ~/.odbc.ini, which the driver
// manager creates when it looks a name up.
//
//     OdbcTestEnv::isolate();   // before the first ODBC connection of the process
//     SADataSource ds(OdbcTestEnv::pgServer().c_str(), ...);

#include <string>

namespace OdbcTestEnv {

// Points ODBCSYSINI and ODBCINI at the private folder; safe to call again. When the
// PostgreSQL test server is configured, odbc.ini holds a data source for it named
// by pgDataSourceName(). Call it while the process has one thread.
void isolate();

// "Driver={PostgreSQL Unicode};Server=HOST;Port=PORT", a dbServer for the test
// server; extra attributes (";pqopt={...}") may follow.
std::string pgServer();
std::string pgDataSourceName();

// The private folder, for test files of the SQLite driver; empty before isolate().
std::string folder();

} // namespace OdbcTestEnv

#endif
